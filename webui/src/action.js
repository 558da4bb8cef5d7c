// The form's parameters: one name=value per line, in order. A repeated name
// is kept as given, so that the client can say it would be dropped.
export function paramsFromText(text) {
  const params = new URLSearchParams();
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const eq = line.indexOf('=');
    if (eq < 0) params.append(line, '');
    else params.append(line.slice(0, eq), line.slice(eq + 1));
  }
  return params;
}
