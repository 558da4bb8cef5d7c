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

// The heartbeat's age some time after a streamed reading. The stream sends
// a reading only on a change, so a live plugin's fresh heartbeats never
// arrive: all the page knows is that the age is below the threshold, since
// the stream says when it is not. A stale heartbeat only grows older until
// the next event; an unreadable one (not alive, age 0) has no age.
export function streamedAge(s, elapsedMs) {
  if (s.plugin_alive) return `under ${s.stale_threshold_ms} ms`;
  const aged = s.heartbeat_age_ms === 0 ? 0 : s.heartbeat_age_ms + Math.max(0, Math.round(elapsedMs));
  return formatAge(aged, false, s.stale_threshold_ms);
}

export function describeStatus(s) {
  return {
    alive: s.plugin_alive ? 'yes' : 'no',
    age: formatAge(s.heartbeat_age_ms, s.plugin_alive, s.stale_threshold_ms),
    closeRequested: s.close_requested ? 'yes' : 'no',
    colorScheme: s.color_scheme === '' ? '(not set)' : s.color_scheme,
    showMetadata: s.show_metadata ? 'on' : 'off',
    settingsGeneration: String(s.settings_generation),
    prefetchState: s.prefetch_state,
    theme: themeFor(s.color_scheme),
  };
}
