// Cases of many tabs of the demo UI, shared by the engines: each takes the
// engine's way of opening a page, and pages that offer goto, evaluate and
// close (Playwright's and Puppeteer's both do).
import assert from 'node:assert/strict';
import { armed, eventually } from './processes.mjs';

// What a tab shows, read from its page; the same in every engine.
export function view() {
  const $ = (id) => document.getElementById(id);
  return {
    alive: $('plugin-alive').textContent,
    source: $('status-source').dataset.source,
    conn: $('conn').dataset.state,
    reason: $('conn').dataset.reason ?? null,
    generation: $('settings-generation').textContent,
    instance: $('instance').textContent,
    restarts: Number($('restart-note').dataset.count),
  };
}

// Waits until every tab's view passes `check`; the bound is the case's
// promise where it has one, else it only keeps a broken run from hanging.
// A failure names what the tabs showed.
export async function allTabs(pages, what, check, boundMs = 15000) {
  let views = [];
  try {
    await eventually(what, async () => {
      views = await Promise.all(pages.map((p) => p.evaluate(view)));
      return views.every(check);
    }, boundMs);
  } catch (err) {
    err.message += `; tabs show ${JSON.stringify(views)}`;
    throw err;
  }
  return views;
}

export const onSocket = (v) => v.alive === 'yes' && v.source === 'stream';

export async function openTabs(rig, newPage, count) {
  const pages = [];
  for (let i = 0; i < count; i += 1) {
    const page = await newPage();
    await page.goto(rig.url + '/');
    pages.push(page);
  }
  await allTabs(pages, 'every tab on its socket', onSocket);
  return pages;
}

// fetch('/status') and a thumbnail from inside the page, each given
// `boundMs`: a page stuck behind the browser's connection limit fails.
function statusAndThumbnail(boundMs) {
  const bounded = (what, promise) =>
    Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: nothing within ${boundMs} ms`)), boundMs))]);
  return Promise.all([
    bounded('fetch /status', fetch('/status', { cache: 'no-store' }).then((r) => r.json())),
    bounded('thumbnail', new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => reject(new Error('thumbnail failed to load'));
      img.src = `/thumbs/thumb-1.png?fresh=${Math.random()}`;
    })),
  ]).then(([status, width]) => ({ threshold: status.stale_threshold_ms, width }));
}

export async function statusFromEveryTab(pages, boundMs = 3000) {
  const answers = await Promise.all(pages.map((p) => p.evaluate(statusAndThumbnail, boundMs)));
  for (const a of answers) assert.deepEqual(a, { threshold: 3000, width: 96 });
}

// Six tabs, five actions each that the plugin (a simulator that never
// answers) holds: the page keeps its connections; then every action gets
// its own answer. The rig's simulator runs with --mode silence.
export async function heldActions(rig, newPage) {
  const pages = await openTabs(rig, newPage, 6);
  await Promise.all(
    pages.map((p, tab) =>
      p.evaluate((t) => {
        window.held = [1, 2, 3, 4, 5].map((n) =>
          window.helper.action('hold', { tab: t, n }).then((r) => ({ answer: r.plugin_response }), (e) => ({ error: `${e.kind}: ${e.message}` })),
        );
      }, tab),
    ),
  );
  const requests = await eventually('30 requests at the plugin', () => {
    const found = rig.pendingRequests().filter((r) => r.action === 'hold');
    return found.length === 30 && found;
  });
  await statusFromEveryTab(pages, 1000);
  const late = await newPage();
  pages.push(late);
  await late.goto(rig.url + '/');
  await allTabs([late], 'the new tab on its socket', onSocket);
  await statusFromEveryTab([late], 1000);

  for (const r of requests) rig.answer(r.id, JSON.stringify({ tab: r.tab, n: r.n }));
  const results = await Promise.all(pages.slice(0, 6).map((p) => p.evaluate(() => Promise.all(window.held))));
  results.forEach((answers, tab) => assert.deepEqual(answers, [1, 2, 3, 4, 5].map((n) => ({ answer: { tab, n } })), `tab ${tab}`));
  return pages;
}

// One tab frozen by `freeze` (which returns the function that thaws it):
// every other tab shows a settings change within 1 s; thawed, the frozen
// one is live again. Returns how long the others took.
export async function frozenTab(rig, pages, freeze, generation) {
  const [frozen, ...others] = pages;
  let seenAfterMs;
  const thaw = await freeze(frozen);
  try {
    await rig.holdSimulator();
    try {
      const written = Date.now();
      rig.writeHeartbeat({ settings_generation: generation });
      await allTabs(others, `settings generation ${generation} in every other tab within 1 s`, (v) => v.generation === String(generation), 1000);
      seenAfterMs = Date.now() - written;
    } finally {
      rig.releaseSimulator();
    }
  } finally {
    await thaw();
  }
  await allTabs([frozen], 'the thawed tab live again', onSocket);
  return seenAfterMs;
}

// A tab of an old browser (no AbortSignal.any, deleted before the client
// loads) and a tab of today: the helper stops, both show it gone, and both
// are back on the socket within 3 s of its start, told of the restart.
// Returns how long that took.
export async function restart(rig, pages) {
  const before = (await pages[0].evaluate(view)).instance;
  assert.equal(await pages[0].evaluate(() => typeof AbortSignal.any), 'undefined', 'the first tab has no AbortSignal.any');
  await rig.stopHelper();
  await allTabs(pages, 'the helper gone in every tab', (v) => v.source === 'polling' && v.conn === 'unreachable' && v.reason === 'gone', 10000);
  await rig.startHelper();
  const listening = Date.now();
  const views = await allTabs(
    pages,
    'the socket again within 3 s, with the restart told',
    (v) => onSocket(v) && v.restarts === 1 && v.instance !== before,
    3000,
  );
  assert.equal(new Set(views.map((v) => v.instance)).size, 1);
  return Date.now() - listening;
}

// In the page of another origin: how a socket to the helper ended.
export function trySocket(url) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => {
      ws.close();
      resolve('open');
    };
    ws.onerror = () => resolve('error');
    ws.onclose = () => resolve('closed');
  });
}

// The guard against double-clickjacking: brought to the front (by the
// engine's `bringToFront`) under the pointer, the focus button ignores the
// click; half a second on, it acts. The harness cannot bring a page up and
// press in one step: where its press came 500 ms or more after the page
// saw itself brought up (a busy machine), the case says nothing and is
// tried again.
export async function guardedFocus(rig, page, bringToFront) {
  await page.goto(rig.url + '/');
  await allTabs([page], 'the page on its socket', onSocket);
  const markers = () => rig.lines(/focus-lr marker written/);
  // The press goes to where the button is, found beforehand: the engine's
  // click() looks for it first, which takes time.
  const { x, y } = await page.evaluate(() => {
    const box = document.getElementById('focus-button').getBoundingClientRect();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  });
  let judged = false;
  for (let attempt = 0; attempt < 5 && !judged; attempt += 1) {
    await bringToFront(page);
    await page.mouse.click(x, y);
    const { gap, note } = await page.evaluate(() => ({
      gap: window.__clickAt - window.__shownAt,
      note: document.getElementById('focus-state').textContent,
    }));
    judged = gap < 500;
    if (judged) assert.match(note, /^click ignored/, `a click ${gap} ms after the page came up`);
  }
  assert.ok(judged, 'a press within 500 ms of the page coming up, in five tries');
  const before = markers();
  await armed(page);
  await page.click('#focus-button');
  await eventually('the focus marker line', () => markers() === before + 1);
  assert.match(await page.evaluate(() => document.getElementById('focus-state').textContent), /^request sent/);
}

// A page of another origin (served at `pageUrl`) tries the helper's socket:
// the handshake is refused, with the helper's refusal line.
export async function foreignSocket(rig, helperUrl, page, pageUrl) {
  const refusals = () => rig.lines(/request refused reason=cross-site method=GET path=\/socket\b/);
  const before = refusals();
  await page.goto(pageUrl);
  assert.equal(new URL(page.url()).origin, new URL(pageUrl).origin);
  const outcome = await page.evaluate(trySocket, helperUrl.replace(/^http/, 'ws') + '/socket');
  assert.notEqual(outcome, 'open');
  await eventually('the refusal line', () => refusals() > before);
}
