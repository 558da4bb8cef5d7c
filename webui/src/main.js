import './style.css';
import { runAction } from './action.js';
import { parseThumbListing } from './listing.js';
import { describeStatus, streamedAge } from './status.js';

const $ = (id) => document.getElementById(id);
const pollPeriodMs = 1000;
// After falling back to polling, how often the stream is tried again (a
// helper at its stream limit may have room by then).
const streamRetryMs = 30000;
const thumbsPeriodMs = 5000;

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

// ---- status -------------------------------------------------------------

let lastGeneration = null;

function showStatus(s) {
  const d = describeStatus(s);
  setText('plugin-alive', d.alive);
  setText('heartbeat-age', d.age);
  setText('close-requested', d.closeRequested);
  setText('color-scheme', d.colorScheme);
  setText('show-metadata', d.showMetadata);
  setText('settings-generation', d.settingsGeneration);
  setText('prefetch-state', d.prefetchState);
  setText('status-note', '');
  $('plugin-alive').dataset.value = d.alive;
  document.documentElement.dataset.theme = d.theme;
  document.body.classList.toggle('no-metadata', !s.show_metadata);
  $('close-banner').hidden = !s.close_requested;
  const conn = $('conn');
  conn.dataset.state = s.plugin_alive ? 'alive' : 'down';
  conn.textContent = s.plugin_alive ? 'plugin connected' : 'plugin not running';
  // New settings from the plugin may come with new thumbnails.
  if (lastGeneration !== null && s.settings_generation !== lastGeneration) refreshThumbs();
  lastGeneration = s.settings_generation;
}

function showUnreachable(message) {
  const conn = $('conn');
  conn.dataset.state = 'unreachable';
  conn.textContent = 'helper unreachable';
  setText('status-note', message);
}

async function pollStatus() {
  try {
    const res = await fetch('/status', { cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    showStatus(await res.json());
  } catch (err) {
    showUnreachable(`status request failed: ${err.message}`);
  }
}

// The status arrives by the event stream /events where it can be had, and
// by polling /status once a second where it cannot.
let source = null; // 'events' or 'polling'
let polling = false;
let lastEvent = null; // { status, at }

function showSource(kind) {
  source = kind;
  $('status-source').dataset.source = kind;
  setText('status-source', kind === 'events' ? 'live (event stream /events)' : `polling /status every ${pollPeriodMs / 1000} s`);
}

async function statusLoop() {
  if (source !== 'polling') {
    polling = false;
    return;
  }
  const started = performance.now();
  await pollStatus();
  setTimeout(statusLoop, Math.max(0, pollPeriodMs - (performance.now() - started)));
}

function startPolling() {
  showSource('polling');
  if (!polling) {
    polling = true;
    statusLoop();
  }
}

function openStream() {
  if (typeof EventSource === 'undefined') {
    startPolling();
    return;
  }
  const stream = new EventSource('/events');
  stream.addEventListener('status', (event) => {
    if (source !== 'events') showSource('events');
    const status = JSON.parse(event.data);
    lastEvent = { status, at: performance.now() };
    showStatus(status);
    tickAge();
  });
  stream.addEventListener('error', () => {
    // CONNECTING: the browser tries again by itself after the stream's
    // retry time. CLOSED: it has given up (a refusal such as 503).
    if (stream.readyState === EventSource.CLOSED) {
      lastEvent = null;
      startPolling();
      setTimeout(openStream, streamRetryMs);
    } else if (source === 'events') {
      showUnreachable('event stream interrupted; reconnecting');
    }
  });
}

// Between events the page ages the last reading itself.
function tickAge() {
  if (source !== 'events' || !lastEvent) return;
  setText('heartbeat-age', streamedAge(lastEvent.status, performance.now() - lastEvent.at));
}

// ---- action -------------------------------------------------------------

async function onAction(event) {
  event.preventDefault();
  const type = $('action-type').value.trim();
  if (!type) return;
  $('action-run').disabled = true;
  setText('action-state', 'waiting for the plugin…');
  const r = await runAction(type, $('action-params').value);
  $('action-run').disabled = false;
  if (r.error) {
    setText('action-state', r.error);
    return;
  }
  setText('action-state', r.status === 200 ? 'done' : 'failed');
  setText('action-status', String(r.status));
  setText('action-roundtrip', r.body && 'server_roundtrip_ms' in r.body ? String(r.body.server_roundtrip_ms) : '–');
  setText('action-roundtrip-header', r.roundtripHeader ?? '–');
  setText('action-reply', r.body ? JSON.stringify(r.body, null, 2) : r.text);
  $('action-reply').dataset.status = String(r.status);
}

// ---- focus --------------------------------------------------------------

function onFocus() {
  // A beacon outlives the page and its reply is never read, which suits a
  // request that may be the last thing this page does.
  const queued = navigator.sendBeacon('/focus-lr');
  setText('focus-state', queued ? `request sent ${new Date().toLocaleTimeString()}` : 'the browser refused to queue the request');
}

// ---- thumbnails ---------------------------------------------------------

let shownThumbs = '';

function renderThumbs(entries) {
  const key = entries.map((e) => e.url).join('\n');
  if (key === shownThumbs) return;
  shownThumbs = key;
  const list = $('thumbs');
  list.replaceChildren(
    ...entries.map((e) => {
      const li = document.createElement('li');
      const img = document.createElement('img');
      img.src = e.url;
      img.alt = e.name;
      img.loading = 'lazy';
      const caption = document.createElement('span');
      caption.className = 'caption';
      caption.textContent = e.name;
      li.append(img, caption);
      return li;
    }),
  );
}

async function refreshThumbs() {
  const listingUrl = new URL('/thumbs/', location.href);
  try {
    // Not revalidated: the listing's date has whole seconds, so a file added
    // within the second of the last fetch would be answered "not modified".
    const res = await fetch(listingUrl, { cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const entries = parseThumbListing(await res.text(), listingUrl);
    renderThumbs(entries);
    setText('thumbs-note', entries.length ? '' : 'The plugin has not written any thumbnails yet.');
  } catch (err) {
    setText('thumbs-note', `thumbnail listing failed: ${err.message}`);
  }
}

// ---- start --------------------------------------------------------------

$('action-form').addEventListener('submit', onAction);
$('focus-button').addEventListener('click', onFocus);
$('thumbs-refresh').addEventListener('click', refreshThumbs);
openStream();
setInterval(tickAge, 1000);
refreshThumbs();
setInterval(refreshThumbs, thumbsPeriodMs);
