// Other origins in headless Chromium against the helper that run.sh started:
// they can neither frame the web UI, nor show the user's thumbnails, nor open
// the UI's socket, while the UI's own origin, and a dev-server-style proxy in
// front of the helper, can.
// The other origins are served by this test: another port of 127.0.0.1, and
// another site, a name that Chromium resolves to 127.0.0.1.
// run.sh passes in HELPER_URL and HELPER_LOG (see ui.test.mjs); the
// plugin simulator wrote thumb-1.png .. thumb-3.png.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs, env, eventually, closeServer, listenOnLoopback } from './processes.mjs';
import { foreignSocket } from './tabs.mjs';

const helperUrl = env('HELPER_URL');
const helperLog = env('HELPER_LOG');
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const helperPort = Number(new URL(helperUrl).port);

const otherSiteName = 'elsewhere.test';
const readText = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');

// The page of another origin: the UI in a frame, an existing and a missing
// thumbnail as images. Each image reports how it ended in its data-outcome.
function otherOriginPage() {
  const thumb = (name) => `${helperUrl}/thumbs/${name}`;
  return `<!doctype html><title>elsewhere</title>
    <iframe id="ui" src="${helperUrl}/" width="600" height="400"></iframe>
    <img id="existing" src="${thumb('thumb-1.png')}" onload="this.dataset.outcome='load'" onerror="this.dataset.outcome='error'">
    <img id="missing" src="${thumb('no-such-thumb.png')}" onload="this.dataset.outcome='load'" onerror="this.dataset.outcome='error'">`;
}

// A development server's way of reaching the helper: the helper's paths go
// through unchanged, Host included, as a dev server's proxy passes them.
function hostKeepingProxy() {
  return createServer((req, res) => {
    const upstream = request(
      { host: '127.0.0.1', port: helperPort, method: req.method, path: req.url, headers: req.headers },
      (reply) => {
        res.writeHead(reply.statusCode, reply.headers);
        reply.pipe(res);
      },
    );
    upstream.on('error', () => res.destroy());
    res.on('close', () => upstream.destroy());
    req.pipe(upstream);
  });
}

let context;
let userDataDir;
let elsewhere;
let elsewherePort;
let proxy;
let proxyPort;

before(async () => {
  elsewhere = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(otherOriginPage());
  });
  elsewherePort = await listenOnLoopback(elsewhere);
  proxy = hostKeepingProxy();
  proxyPort = await listenOnLoopback(proxy);

  userDataDir = mkdtempSync(join(tmpdir(), 'helper-chromium-isolation-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    viewport: { width: 1000, height: 800 },
    args: [
      ...chromiumArgs,
      `--host-resolver-rules=MAP ${otherSiteName} 127.0.0.1`,
    ],
  });
});

after(async () => {
  await context?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  if (elsewhere) await closeServer(elsewhere);
  if (proxy) await closeServer(proxy);
});

// Waits until the page's thumbnails have all loaded and returns their widths.
async function shownThumbnails(page) {
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#thumbs img')];
    return imgs.length >= 3 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  return page.$$eval('#thumbs img', (imgs) => imgs.map((i) => [i.alt, i.naturalWidth]));
}

describe('other origins and the helper', () => {
  // Chromium calls the first cross-site, the second same-site.
  for (const [what, host] of [
    ['another site', otherSiteName],
    ['another port of 127.0.0.1', '127.0.0.1'],
  ]) {
    test(`${what} can neither frame the UI nor show a thumbnail`, async () => {
      const page = await context.newPage();
      // How each request of the helper ended, as the browser saw it: a reply
      // with its status, or a failure (the browser blocks what an <img> may
      // not read before the page sees it).
      const ended = new Map();
      let uiReply;
      const pathOf = (r) => (r.url().startsWith(helperUrl + '/') ? new URL(r.url()).pathname : null);
      page.on('response', (r) => {
        if (pathOf(r) === '/') uiReply = r;
        if (pathOf(r)) ended.set(pathOf(r), `status ${r.status()}`);
      });
      page.on('requestfailed', (r) => {
        if (pathOf(r)) ended.set(pathOf(r), `failed ${r.failure()?.errorText}`);
      });
      const refusalPaths = ['/thumbs/thumb-1.png', '/thumbs/no-such-thumb.png'];
      // Refusals of one path within a second of its last line share the
      // next line, which counts them (repeated=N).
      const refusals = () => {
        const lines = [...readText(helperLog).matchAll(/\[helper\] request refused reason=cross-site method=GET path=(.*?)(?: repeated=(\d+))?\n/g)];
        return refusalPaths.map((p) => lines.filter((m) => m[1] === p).reduce((sum, m) => sum + Number(m[2] ?? 1), 0));
      };
      const refusedBefore = refusals();
      try {
        const origin = `http://${host}:${elsewherePort}`;
        await page.goto(origin + '/', { waitUntil: 'load' });
        assert.equal(new URL(page.url()).origin, origin, 'the page comes from the other origin');

        // Both images end the same way, and neither ever shows pixels.
        await page.waitForFunction(() => ['existing', 'missing'].every((id) => document.getElementById(id).dataset.outcome));
        const outcomes = await page.$$eval('img', (imgs) => imgs.map((i) => [i.id, i.dataset.outcome, i.naturalWidth]));
        assert.deepEqual(outcomes, [['existing', 'error', 0], ['missing', 'error', 0]]);
        const existing = await eventually('the existing one to end', () => ended.get('/thumbs/thumb-1.png'));
        const missing = await eventually('the missing one to end', () => ended.get('/thumbs/no-such-thumb.png'));
        assert.equal(existing, missing);
        assert.notEqual(existing, 'status 200');
        // The helper refused both before looking for a file.
        await eventually('a refusal line for each', () => refusals().every((n, i) => n > refusedBefore[i]));

        // The frame was answered, and the browser would not show it: it
        // holds its error page, not the UI.
        assert.ok(uiReply, 'the frame requested the UI');
        assert.equal(uiReply.status(), 200);
        assert.equal(uiReply.headers()['content-security-policy'], "frame-ancestors 'self'");
        const frame = page.frames().find((f) => f !== page.mainFrame());
        assert.ok(frame, 'the page has its frame');
        await eventually('the frame to settle', () => frame.url() !== 'about:blank' || frame.isDetached());
        assert.match(frame.url(), /^chrome-error:/);
        assert.equal(await frame.locator('#plugin-alive').count(), 0, 'no UI inside the frame');
      } finally {
        await page.close();
      }
    });
  }

  for (const [what, host] of [
    ['another site', otherSiteName],
    ['another port of 127.0.0.1', '127.0.0.1'],
  ]) {
    test(`${what} cannot open the socket`, async () => {
      const page = await context.newPage();
      try {
        await foreignSocket({ lines: (pattern) => readText(helperLog).split('\n').filter((l) => pattern.test(l)).length }, helperUrl, page,
          `http://${host}:${elsewherePort}/`);
      } finally {
        await page.close();
      }
    });
  }

  test("the UI's own origin shows the thumbnails and may frame the UI", async () => {
    const page = await context.newPage();
    try {
      await page.goto(helperUrl + '/', { waitUntil: 'load' });
      const shown = await shownThumbnails(page);
      assert.ok(shown.length >= 3 && shown.every(([, w]) => w === 96), JSON.stringify(shown));

      await page.evaluate(() => {
        const f = document.createElement('iframe');
        f.id = 'self-frame';
        f.src = '/';
        document.body.append(f);
      });
      const frame = await (await page.waitForSelector('#self-frame')).contentFrame();
      await frame.locator('#plugin-alive', { hasText: 'yes' }).waitFor();
      assert.equal(new URL(frame.url()).origin, helperUrl);
    } finally {
      await page.close();
    }
  });

  test('the UI through a proxy that keeps Host shows the thumbnails', async () => {
    const page = await context.newPage();
    const thumbRequests = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname.startsWith('/thumbs/')) thumbRequests.push(r);
    });
    try {
      const origin = `http://127.0.0.1:${proxyPort}`;
      await page.goto(origin + '/', { waitUntil: 'load' });
      const shown = await shownThumbnails(page);
      assert.ok(shown.length >= 3 && shown.every(([, w]) => w === 96), JSON.stringify(shown));
      assert.ok(thumbRequests.length > 0 && thumbRequests.every((r) => r.url().startsWith(origin + '/')));
      const png = thumbRequests.find((r) => r.url().endsWith('.png'));
      assert.equal(png.headers()['cross-origin-resource-policy'], 'same-origin');
    } finally {
      await page.close();
    }
  });
});
