import './style.css';
import { HelperError, connect, guardClick } from '../../client/helper-client.js';
import { paramsFromText } from './action.js';
import { describeStatus, formatHeartbeatAge } from './status.js';

const $ = (id) => document.getElementById(id);
const thumbsPeriodMs = 5000;
const helper = connect();
// For trying actions from the browser's console (and for the browser tests).
window.helper = helper;

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

// ---- status -------------------------------------------------------------

let lastGeneration = null;

function showStatus(s) {
  const d = describeStatus(s);
  setText('plugin-alive', d.alive);
  setText('close-requested', d.closeRequested);
  setText('color-scheme', d.colorScheme);
  setText('show-metadata', d.showMetadata);
  setText('settings-generation', d.settingsGeneration);
  setText('prefetch-state', d.prefetchState);
  $('plugin-alive').dataset.value = d.alive;
  document.documentElement.dataset.theme = d.theme;
  document.body.classList.toggle('no-metadata', !s.show_metadata);
  $('close-banner').hidden = !s.close_requested;
  // New settings from the plugin may come with new thumbnails.
  if (lastGeneration !== null && s.settings_generation !== lastGeneration) refreshThumbs();
  lastGeneration = s.settings_generation;
}

const modeText = {
  connecting: 'connecting…',
  stream: 'live (socket /socket)',
  polling: 'polling /status every second',
  closed: 'closed',
};

// What the pill and the note say while the helper cannot be used.
function describeFailure(failure) {
  const body = typeof failure.body === 'string' ? failure.body : JSON.stringify(failure.body);
  if (failure.reason === 'refused') {
    return ['helper refused this page', `The helper answered ${failure.status}${body ? `: ${body}` : ''}. Open the page as 127.0.0.1 or localhost.`];
  }
  if (failure.reason === 'proxy') {
    return ['helper not reached', `Something in the helper's place answered ${failure.status}${body ? `: ${body}` : ''} (a dev server that cannot reach the helper?).`];
  }
  return ['helper unreachable', 'The helper does not answer; asking again every second.'];
}

function showState(state) {
  if (state.status) showStatus(state.status);
  $('status-source').dataset.source = state.mode;
  setText('status-source', modeText[state.mode]);
  setText('instance', state.instance ?? '–');
  const conn = $('conn');
  if (state.reachable === false && state.failure) {
    const [pill, note] = describeFailure(state.failure);
    conn.dataset.state = 'unreachable';
    conn.dataset.reason = state.failure.reason;
    conn.textContent = pill;
    setText('status-note', note);
  } else if (state.status) {
    delete conn.dataset.reason;
    conn.dataset.state = state.status.plugin_alive ? 'alive' : 'down';
    conn.textContent = state.status.plugin_alive ? 'plugin connected' : 'plugin not running';
    setText('status-note', '');
  }
  tickAge();
}

let restarts = 0;

function showRestart({ previous, current }) {
  restarts += 1;
  const note = $('restart-note');
  note.dataset.count = String(restarts);
  note.hidden = false;
  setText('restart-note', `The helper restarted (${previous} → ${current}).`);
}

// Between readings the page ages the last one itself.
function tickAge() {
  setText('heartbeat-age', formatHeartbeatAge(helper.state.status, helper.heartbeatAge()));
}

// ---- action -------------------------------------------------------------

async function onAction(event) {
  event.preventDefault();
  const type = $('action-type').value.trim();
  if (!type) return;
  $('action-run').disabled = true;
  setText('action-state', 'waiting for the plugin…');
  try {
    const envelope = await helper.action(type, paramsFromText($('action-params').value));
    setText('action-state', 'done');
    showReply(200, envelope.server_roundtrip_ms, JSON.stringify(envelope, null, 2));
  } catch (err) {
    if (!(err instanceof HelperError)) throw err;
    setText('action-state', err.message);
    if (err.kind === 'http' || err.kind === 'reply') {
      showReply(err.status, null, typeof err.body === 'string' ? err.body : JSON.stringify(err.body, null, 2));
    }
  } finally {
    $('action-run').disabled = false;
  }
}

function showReply(status, roundtrip, text) {
  setText('action-status', String(status));
  setText('action-roundtrip', roundtrip === null ? '–' : String(roundtrip));
  setText('action-reply', text);
  $('action-reply').dataset.status = String(status);
}

// A click that comes right after the page came to the front may be the
// second half of a double-click meant for another site's window.
function ignoredClick(stateId) {
  return (_event, ms) => setText(stateId, `click ignored: it came ${Math.max(0, Math.round(ms))} ms after the page came to the front; click again`);
}

// ---- focus --------------------------------------------------------------

function onFocus() {
  // A beacon outlives the page and its reply is never read, which suits a
  // request that may be the last thing this page does.
  const queued = helper.focus();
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
  try {
    const entries = await helper.thumbnails();
    renderThumbs(entries);
    setText('thumbs-note', entries.length ? '' : 'The plugin has not written any thumbnails yet.');
  } catch (err) {
    setText('thumbs-note', `thumbnail listing failed: ${err.message}`);
  }
}

// ---- start --------------------------------------------------------------

$('action-form').addEventListener('submit', guardClick(onAction, { onIgnored: ignoredClick('action-state') }));
$('focus-button').addEventListener('click', guardClick(onFocus, { onIgnored: ignoredClick('focus-state') }));
$('thumbs-refresh').addEventListener('click', refreshThumbs);
helper.on('restart', showRestart);
helper.on('state', showState);
setInterval(tickAge, 1000);
refreshThumbs();
setInterval(refreshThumbs, thumbsPeriodMs);
