// Builds the /action query from the form: the type and one name=value per line.

export function actionQuery(type, paramText) {
  const q = new URLSearchParams();
  q.append('type', type);
  for (const raw of paramText.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const eq = line.indexOf('=');
    if (eq < 0) q.append(line, '');
    else q.append(line.slice(0, eq), line.slice(eq + 1));
  }
  return q.toString();
}

// Runs one action and returns what the page shows about it. A failed fetch
// (helper gone) comes back as { error } rather than a rejection.
export async function runAction(type, paramText) {
  const url = '/action?' + actionQuery(type, paramText);
  let res;
  try {
    res = await fetch(url, { cache: 'no-store' });
  } catch (err) {
    return { error: `request to ${url} failed: ${err.message}` };
  }
  const text = await res.text();
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {
    // A plugin may answer with bytes that are not JSON; the envelope is
    // then not JSON either, so show the text as it came.
  }
  return {
    status: res.status,
    text,
    body,
    roundtripHeader: res.headers.get('X-Roundtrip-Ms'),
  };
}
