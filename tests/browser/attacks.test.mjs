// A page of another site that the user visits in the same browser, tried
// the ways it can reach the helper that run.sh started: the browser's own
// prefetch and prerender on the page's word, a script inside a thumbnail
// opened as a page, and windows that would hold the browser's few
// connections to the helper. None of them may act, read or starve the UI.
// The other site is a name that Chromium resolves to 127.0.0.1; Firefox,
// which has no such switch, gets another port of 127.0.0.1 (also another
// origin, which is all the guard looks at).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';
import { chromiumArgs, env, eventually, closeServer, listenOnLoopback } from './processes.mjs';

const helperUrl = env('HELPER_URL');
const helperLog = env('HELPER_LOG');
const ipcDir = env('IPC_DIR');
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const firefox = process.env.FIREFOX || '/usr/bin/firefox-esr';
const otherSiteName = 'elsewhere.test';

const logText = () => (existsSync(helperLog) ? readFileSync(helperLog, 'utf8') : '');
const logSince = (mark) => logText().slice(mark);
// Refusals of one path within a second of its last line share the next
// line, which counts them (repeated=N).
const refusals = (text, path) =>
  [...text.matchAll(/\[helper\] request refused reason=cross-site method=GET path=(.*?)(?: repeated=(\d+))?\n/g)]
    .filter((m) => m[1] === path)
    .reduce((sum, m) => sum + Number(m[2] ?? 1), 0);
// What the plugin would have been asked, in the helper's own words.
const actedOn = (text) => /\] (action start|focus-lr marker written)/.test(text);

// A thumbnail whose content someone else chose: if its script ran, it would
// act, and tell the other site by going there (which no policy of the
// helper's could stop once the script runs).
function writeScriptedThumbnail(name, reportTo) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">
  <rect width="40" height="30" fill="teal"/>
  <script>
    fetch('/action?type=from-svg').catch(() => {});
    navigator.sendBeacon('/focus-lr');
    location.href = ${JSON.stringify(reportTo)};
  </script>
</svg>`;
  const temporary = join(ipcDir, 'thumbs', `.${name}.tmp`);
  writeFileSync(temporary, svg);
  renameSync(temporary, join(ipcDir, 'thumbs', name));
  // The other test files share this helper's thumbnails.
  return () => unlinkSync(join(ipcDir, 'thumbs', name));
}

// The other site: every path answers its page; /ran counts visits (a script
// that should not have run, reporting home).
function otherSite(pageHtml) {
  const site = { ran: 0 };
  site.server = createServer((req, res) => {
    if (req.url.startsWith('/ran')) site.ran += 1;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(pageHtml(req.url));
  });
  return site;
}

// /prefetch: speculation rules naming the helper's acting routes.
// /windows: navigates itself to the event stream.
// /open?u=URL: navigates itself to URL.
function attackPage(url) {
  const u = new URL(url, 'http://x');
  if (u.pathname === '/prefetch') {
    const action = `${helperUrl}/action?type=from-speculation`;
    const rules = {
      prefetch: [{ source: 'list', urls: [action, `${helperUrl}/focus-lr`], eagerness: 'immediate' }],
      prerender: [{ source: 'list', urls: [`${action}&prerender=1`, `${helperUrl}/focus-lr?prerender=1`], eagerness: 'immediate' }],
    };
    return `<!doctype html><title>speculation</title><script type="speculationrules">${JSON.stringify(rules)}</script>`;
  }
  if (u.pathname === '/open') {
    return `<!doctype html><title>opener</title><script>location.href = ${JSON.stringify(u.searchParams.get('u'))};</script>`;
  }
  return '<!doctype html><title>elsewhere</title>';
}

// The UI's fetch of /status, timed in the page: the connections it needs
// must not be held by anything another site started.
async function statusFetchMs(evaluate) {
  return evaluate(async () => {
    const start = performance.now();
    const r = await fetch('/status', { signal: AbortSignal.timeout(10000) });
    await r.json();
    return performance.now() - start;
  });
}

describe('another site in Chromium', () => {
  let context;
  let userDataDir;
  let site;
  let origin;

  before(async () => {
    site = otherSite(attackPage);
    const port = await listenOnLoopback(site.server);
    origin = `http://${otherSiteName}:${port}`;
    userDataDir = mkdtempSync(join(tmpdir(), 'helper-chromium-attacks-'));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath,
      headless: true,
      args: [...chromiumArgs, `--host-resolver-rules=MAP ${otherSiteName} 127.0.0.1`],
    });
  });

  after(async () => {
    await context?.close();
    if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
    if (site) await closeServer(site.server);
  });

  test('speculation rules make the browser prefetch and prerender the acting routes, and nothing acts', async () => {
    const mark = logText().length;
    const page = await context.newPage();
    try {
      await page.goto(`${origin}/prefetch`, { waitUntil: 'load' });
      // The browser did send them: the helper refused each.
      await eventually('the prefetches to reach the helper', () => {
        const text = logSince(mark);
        return refusals(text, '/action') >= 1 && refusals(text, '/focus-lr') >= 1;
      });
      assert.equal(actedOn(logSince(mark)), false, logSince(mark));
      assert.equal(existsSync(join(ipcDir, 'focus-lr-requested')), false);
    } finally {
      await page.close();
    }
  });

  test('a thumbnail with a script runs nothing, whoever opens it', async () => {
    const removeThumbnail = writeScriptedThumbnail('scripted.svg', `${origin}/ran`);
    const mark = logText().length;
    const page = await context.newPage();
    try {
      // Another site opens it as a page: refused before the file is looked up.
      const fromOtherSite = page.waitForResponse(`${helperUrl}/thumbs/scripted.svg`);
      await page.goto(`${origin}/open?u=${encodeURIComponent(`${helperUrl}/thumbs/scripted.svg`)}`);
      assert.equal((await fromOtherSite).status(), 403);

      // The UI's own tab opens it: it is shown, in a sandbox, as an image.
      await page.goto(`${helperUrl}/`, { waitUntil: 'load' });
      const own = page.waitForResponse(`${helperUrl}/thumbs/scripted.svg`);
      await page.evaluate(() => { location.href = '/thumbs/scripted.svg'; });
      const reply = await own;
      assert.equal(reply.status(), 200);
      await page.waitForURL(`${helperUrl}/thumbs/scripted.svg`, { waitUntil: 'load' });
      // A page that ran its script would be on the other site by now; the
      // sentinel request below comes after anything the script could send.
      await fetch(`${helperUrl}/thumbs/sentinel-after-svg.png`);
      await eventually('the sentinel line', () => logSince(mark).includes('name=/sentinel-after-svg.png '));
      assert.equal(site.ran, 0, 'the script reported home');
      assert.equal(actedOn(logSince(mark)), false, logSince(mark));
      assert.match(reply.headers()['content-security-policy'], /^sandbox; default-src 'none'/);

      // An image opened as a page still shows under the same policy.
      await page.goto(`${helperUrl}/thumbs/thumb-1.png`, { waitUntil: 'load' });
      const width = await page.evaluate(() => document.querySelector('img')?.naturalWidth ?? 0);
      assert.ok(width > 0, 'the thumbnail shows as an image');
    } finally {
      await page.close();
      removeThumbnail();
    }
  });

  test("five windows of another site on /events leave the UI's connections free", async () => {
    const mark = logText().length;
    const ui = await context.newPage();
    const windows = [];
    try {
      await ui.goto(`${helperUrl}/`, { waitUntil: 'load' });
      for (let i = 0; i < 5; i += 1) {
        const w = await context.newPage();
        windows.push(w);
        await w.goto(`${origin}/open?u=${encodeURIComponent(`${helperUrl}/events`)}`, { waitUntil: 'commit' });
      }
      await eventually('five refusals of /events', () => refusals(logSince(mark), '/events') >= 5);
      const ms = await statusFetchMs((fn) => ui.evaluate(fn));
      assert.ok(ms < 1000, `fetch('/status') took ${Math.round(ms)} ms beside five windows of another site`);
    } finally {
      await Promise.all(windows.map((w) => w.close()));
      await ui.close();
    }
  });
});

describe('another origin in Firefox', { skip: existsSync(firefox) ? false : `${firefox} not found` }, () => {
  let browser;
  let site;
  let origin;

  before(async () => {
    site = otherSite(attackPage);
    origin = `http://127.0.0.1:${await listenOnLoopback(site.server)}`;
    browser = await puppeteer.launch({ browser: 'firefox', executablePath: firefox, headless: true, timeout: 120000 });
  });

  after(async () => {
    await browser?.close();
    if (site) await closeServer(site.server);
  });

  test('a thumbnail with a script runs nothing, and windows on /events hold nothing', async () => {
    const removeThumbnail = writeScriptedThumbnail('scripted-ff.svg', `${origin}/ran`);
    const mark = logText().length;
    const ui = await browser.newPage();
    const windows = [];
    try {
      await ui.goto(`${helperUrl}/`, { waitUntil: 'load' });
      await ui.evaluate(() => { location.href = '/thumbs/scripted-ff.svg'; });
      await ui.waitForNavigation({ waitUntil: 'load' }).catch(() => {});
      await ui.goto(`${helperUrl}/`, { waitUntil: 'load' });

      for (let i = 0; i < 5; i += 1) {
        const w = await browser.newPage();
        windows.push(w);
        await w.goto(`${origin}/open?u=${encodeURIComponent(`${helperUrl}/events`)}`);
      }
      await eventually('five refusals of /events', () => refusals(logSince(mark), '/events') >= 5);
      const ms = await statusFetchMs((fn) => ui.evaluate(fn));
      assert.ok(ms < 1000, `fetch('/status') took ${Math.round(ms)} ms beside five windows of another origin`);
      assert.equal(site.ran, 0, 'the script reported home');
      assert.equal(actedOn(logSince(mark)), false, logSince(mark));
      assert.match(logSince(mark), /thumb served name=\/scripted-ff\.svg status=200 /);
    } finally {
      await Promise.all(windows.map((w) => w.close()));
      await ui.close();
      removeThumbnail();
    }
  });
});
