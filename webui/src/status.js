// Turns one /status reply into the texts the page shows.

export function formatAge(ageMs, alive, thresholdMs) {
  if (!alive && ageMs === 0) return 'no heartbeat';
  const text = Math.abs(ageMs) < 10000 ? `${ageMs} ms` : `${(ageMs / 1000).toFixed(1)} s`;
  if (ageMs < 0) return `${text} (plugin clock ahead)`;
  return alive ? text : `${text} (stale after ${thresholdMs} ms)`;
}

// Only "dark" and "light" force a theme; anything else follows the system.
export function themeFor(colorScheme) {
  return colorScheme === 'dark' || colorScheme === 'light' ? colorScheme : 'auto';
}

// The text for the client's moving age: exact where it is known, else the
// bound the stream guarantees for a live plugin.
export function formatHeartbeatAge(s, age) {
  if (!s) return '–';
  if (!age) return 'no heartbeat';
  if (!age.exact) return `under ${age.ms} ms`;
  return formatAge(age.ms, s.plugin_alive, s.stale_threshold_ms);
}

export function describeStatus(s) {
  return {
    alive: s.plugin_alive ? 'yes' : 'no',
    closeRequested: s.close_requested ? 'yes' : 'no',
    colorScheme: s.color_scheme === '' ? '(not set)' : s.color_scheme,
    showMetadata: s.show_metadata ? 'on' : 'off',
    settingsGeneration: String(s.settings_generation),
    prefetchState: s.prefetch_state,
    theme: themeFor(s.color_scheme),
  };
}
