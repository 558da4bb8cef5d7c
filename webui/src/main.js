import './style.css';
import { runAction } from './action.js';
import { parseThumbListing } from './listing.js';
import { describeStatus } from './status.js';

const $ = (id) => document.getElementById(id);
const pollPeriodMs = 1000;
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

async function statusLoop() {
  const started = performance.now();
  await pollStatus();
  setTimeout(statusLoop, Math.max(0, pollPeriodMs - (performance.now() - started)));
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
statusLoop();
refreshThumbs();
setInterval(refreshThumbs, thumbsPeriodMs);
