// The web UI in headless Chromium against a running helper and the plugin
// simulator, both started by run.sh, which passes in:
//   HELPER_URL  http://127.0.0.1:<port>
//   IPC_DIR     the IPC directory both of them use
//   HELPER_LOG  the helper's standard error, as a file
//   SIM_LOG     the simulator's output (one line per request it answered)
//   ARTIFACTS   where the screenshot goes
//   SIM_PID     the simulator's process id, to hold it still for a moment
// The simulator publishes colour scheme "dark", prefetch state "ready",
// settings generation 7, and wrote thumb-1.png .. thumb-3.png.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs, env, eventually, readyToAct, watchShown } from './processes.mjs';

const helperUrl = env('HELPER_URL');
const ipcDir = env('IPC_DIR');
const helperLog = env('HELPER_LOG');
const simLog = env('SIM_LOG');
const artifacts = env('ARTIFACTS');
const simPid = Number(env('SIM_PID'));
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';

const hashedAsset = /\/assets\/[^/]*-[A-Za-z0-9_]{6,}\.(js|css)$/;
const readText = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');

let context;
let page;
let userDataDir;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  userDataDir = mkdtempSync(join(tmpdir(), 'helper-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: chromiumArgs,
  });
  await context.addInitScript(watchShown);
  page = context.pages()[0] ?? (await context.newPage());
});

after(async () => {
  await context?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

describe('web UI served by the helper', () => {
  test('page loads with hashed assets that the second load takes from the cache', async () => {
    const first = [];
    const onResponse = (r) => first.push(r);
    page.on('response', onResponse);
    const doc = await page.goto(helperUrl + '/', { waitUntil: 'load' });
    page.off('response', onResponse);

    assert.equal(doc.status(), 200);
    assert.equal(doc.headers()['cache-control'], 'no-cache');
    assert.ok(doc.headers()['last-modified'], 'the page carries Last-Modified for revalidation');

    const assets = first.filter((r) => new URL(r.url()).pathname.startsWith('/assets/'));
    assert.ok(assets.some((r) => r.url().endsWith('.js')), 'a script below /assets/');
    assert.ok(assets.some((r) => r.url().endsWith('.css')), 'a style sheet below /assets/');
    for (const r of assets) {
      assert.match(new URL(r.url()).pathname, hashedAsset);
      assert.equal(r.status(), 200, r.url());
      assert.equal(r.headers()['cache-control'], 'public, max-age=31536000, immutable', r.url());
    }

    // Second load, watched through the DevTools protocol, which tells cache hits apart.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const fromCache = new Set();
    const seen = new Map();
    cdp.on('Network.requestServedFromCache', (e) => fromCache.add(e.requestId));
    cdp.on('Network.responseReceived', (e) => seen.set(e.response.url, { id: e.requestId, ...e.response }));
    await page.goto(helperUrl + '/', { waitUntil: 'load' });
    await cdp.detach();

    for (const r of assets) {
      const again = seen.get(r.url());
      assert.ok(again, `second load requested ${r.url()}`);
      const cached = fromCache.has(again.id) || again.fromDiskCache || again.status === 304;
      assert.ok(cached, `${r.url()} came from the cache or as 304 (status ${again.status})`);
    }
    const page2 = seen.get(helperUrl + '/');
    assert.ok(page2 && [200, 304].includes(page2.status), 'the page itself was revalidated');
  });

  test('shows the plugin alive with the settings it publishes', async () => {
    await page.locator('#plugin-alive', { hasText: 'yes' }).waitFor();
    assert.equal(await page.textContent('#color-scheme'), 'dark');
    assert.equal(await page.textContent('#prefetch-state'), 'ready');
    assert.equal(await page.textContent('#settings-generation'), '7');
    assert.equal(await page.textContent('#show-metadata'), 'on');
    assert.equal(await page.textContent('#close-requested'), 'no');
    // Streamed, a live plugin's age is only known to be below the threshold.
    assert.match(await page.textContent('#heartbeat-age'), /^(-?\d+ ms|under 3000 ms)$/);
    // color_scheme "dark" switches the page theme.
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(22, 24, 29)');
  });

  test('the socket turns the page dark after a heartbeat says so, without a reload', async () => {
    await page.locator('#status-source[data-source="stream"]').waitFor();
    await page.evaluate(() => {
      window.sameDocument = true;
    });
    const writeHeartbeat = (colorScheme) => {
      const body = JSON.stringify({
        ts_ms: Date.now(),
        prefetch_state: 'ready',
        color_scheme: colorScheme,
        show_metadata: true,
        settings_generation: 7,
      });
      const temporary = join(ipcDir, 'heartbeat.browser-test.tmp');
      writeFileSync(temporary, body);
      renameSync(temporary, join(ipcDir, 'heartbeat.json'));
    };
    // The simulator is held still meanwhile, so that only this test writes
    // the heartbeat.
    process.kill(simPid, 'SIGSTOP');
    // kill() only asks: a busy machine may let the simulator finish a write.
    await eventually('the simulator stopped', () => {
      const stat = readText(`/proc/${simPid}/stat`);
      return stat.slice(stat.lastIndexOf(')') + 2)[0] === 'T';
    });
    try {
      writeHeartbeat('light');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light', null, { timeout: 15000 });
      writeHeartbeat('dark');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: 15000 });
    } finally {
      process.kill(simPid, 'SIGCONT');
    }
    assert.equal(await page.textContent('#color-scheme'), 'dark');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(22, 24, 29)');
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was not reloaded');
  });

  test('runs an action and shows the plugin reply with its round trip', async () => {
    await page.fill('#action-type', 'ping');
    await page.fill('#action-params', 'page=2\nnote=a&b c');
    await readyToAct(page);
    await page.click('#action-run');
    await page.locator('#action-reply[data-status="200"]').waitFor();

    const reply = JSON.parse(await page.textContent('#action-reply'));
    // The simulator echoes the request file the helper wrote.
    assert.equal(reply.plugin_response.ok, true);
    assert.equal(reply.plugin_response.echo.action, 'ping');
    assert.equal(reply.plugin_response.echo.page, 2);
    assert.equal(reply.plugin_response.echo.note, 'a&b c');
    assert.equal(await page.textContent('#action-status'), '200');
    assert.equal(await page.textContent('#action-roundtrip'), String(reply.server_roundtrip_ms));

    const id = reply.plugin_response.echo.id;
    assert.match(readText(simLog), new RegExp(`request id=${id} action=ping `));
    assert.match(readText(helperLog), new RegExp(`\\[helper\\] action ok type=ping id=${id} `));
  });

  test('the focus button places the focus marker through the socket', async () => {
    const marker = join(ipcDir, 'focus-lr-requested');
    rmSync(marker, { force: true });
    await readyToAct(page);
    await page.click('#focus-button');
    await eventually('the focus marker', () => existsSync(marker));
    assert.equal(readFileSync(marker).length, 0);
    assert.match(await page.textContent('#focus-state'), /^request sent/);
    await eventually('the focus log line', () => readText(helperLog).includes('[helper] focus-lr marker written (socket)'));
  });

  test('shows every thumbnail the plugin wrote, whatever its name', async () => {
    // A name that needs escaping both in the listing's href and in its text,
    // added without moving the directory's date: listing dates have whole
    // seconds, so a file added within the second of the last listing must
    // still show up.
    const thumbs = join(ipcDir, 'thumbs');
    const before = statSync(thumbs);
    copyFileSync(join(thumbs, 'thumb-2.png'), join(thumbs, 'a b&c #1.png'));
    utimesSync(thumbs, before.atime, before.mtime);
    await page.click('#thumbs-refresh');
    const names = ['a b&c #1.png', 'thumb-1.png', 'thumb-2.png', 'thumb-3.png'];
    await page.waitForFunction(
      (n) => {
        const imgs = [...document.querySelectorAll('#thumbs img')];
        return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
      },
      names.length,
    );
    const shown = await page.$$eval('#thumbs img', (imgs) => imgs.map((i) => [i.alt, i.naturalWidth]));
    assert.deepEqual(shown.map(([alt]) => alt), names);
    assert.ok(shown.every(([, w]) => w === 96), 'each image decoded at its real size');
    assert.match(readText(helperLog), /\[helper\] thumb served name=\/a b&c #1\.png status=200 /);
    await page.screenshot({ path: join(artifacts, 'ui.png'), fullPage: true });
  });

  test('a page from another origin cannot trigger /action or /focus-lr', async () => {
    const marker = join(ipcDir, 'focus-lr-requested');
    rmSync(marker, { force: true });
    const attackerPage = `<!doctype html><title>elsewhere</title><script>
      fetch(${JSON.stringify(helperUrl + '/action?type=evil&from=elsewhere')}, { mode: 'no-cors' })
        .finally(() => { document.title = 'fetch done'; });
      navigator.sendBeacon(${JSON.stringify(helperUrl + '/focus-lr')});
    </script>`;
    const server = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(attackerPage);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const elsewhere = `http://127.0.0.1:${server.address().port}/`;
    const other = await context.newPage();
    try {
      const refusedAction = other.waitForResponse((r) => r.url().includes('/action?type=evil'));
      await other.goto(elsewhere);
      assert.equal((await refusedAction).status(), 403);
      const log = await eventually('both refusal lines', () => {
        const text = readText(helperLog);
        const both =
          /\[helper\] request refused reason=cross-site method=GET path=\/action\b/.test(text) &&
          /\[helper\] request refused reason=cross-site method=POST path=\/focus-lr\b/.test(text);
        return both && text;
      });
      assert.doesNotMatch(log, /action start type=evil/);
    } finally {
      await other.close();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
    assert.doesNotMatch(readText(simLog), /action=evil/);
    assert.equal(existsSync(marker), false, 'no focus marker from the other origin');
  });
});
