// Many tabs of the demo UI on one helper: they share one /events stream,
// hand it on when its tab closes, fall back to polling when the helper goes
// and come back, told of the restart, when it returns. Also the demo UI
// served by Vite's dev server through the proxy the guide gives.
// Started by run.sh (see processes.mjs for what it passes in).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { Rig, chromiumArgs, env, eventually, freePort, sleep } from './processes.mjs';
import { allTabs, eightTabs, leaders, statusFromEveryTab, view } from './tabs.mjs';

const artifacts = env('ARTIFACTS');
describe('eight tabs of the demo UI in Chromium', () => {
  let rig;
  let context;
  let userDataDir;
  let pages;

  before(async () => {
    rig = new Rig('tabs');
    await rig.start();
    userDataDir = mkdtempSync(join(tmpdir(), 'helper-chromium-'));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: chromiumArgs,
    });
  });

  after(async () => {
    await context?.close();
    if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
    await rig?.stop(artifacts);
  });

  test('every tab shows the live state, answers fetch and gets each new heartbeat', async () => {
    pages = await eightTabs(rig, () => context.newPage());
  });

  // The diagnostics give the times seen; no assertion is made on them.
  test('closing the tab that holds the stream hands it to another', async (t) => {
    assert.ok(pages, 'the eight tabs are open');
    const views = await Promise.all(pages.map((p) => p.evaluate(view)));
    const holder = views.findIndex((v) => v.role === 'leader');
    assert.ok(holder >= 0);
    const closedAt = Date.now();
    await pages[holder].close();
    pages.splice(holder, 1);
    const after = await eventually('another tab holding the stream', async () => {
      const now = await Promise.all(pages.map((p) => p.evaluate(view)));
      return leaders(now) === 1 && now;
    }, 5000);
    t.diagnostic(`hand-over seen ${Date.now() - closedAt} ms after the close`);
    assert.ok(after.every((v) => v.role !== 'solo'));
    await rig.holdSimulator();
    try {
      rig.writeHeartbeat({ settings_generation: 42 });
      await allTabs(pages, 'the heartbeat after the hand-over', (v) => v.generation === '42' && v.source === 'stream');
    } finally {
      rig.releaseSimulator();
    }
  });

  test('a stopped helper shows in every tab; started again, every tab is back on the stream and told of the restart', async (t) => {
    assert.ok(pages, 'the tabs are open');
    const before = (await pages[0].evaluate(view)).instance;
    let since = Date.now();
    await rig.stopHelper();
    await allTabs(pages, 'polling, helper gone', (v) => v.source === 'polling' && v.conn === 'unreachable', 10000);
    t.diagnostic(`every tab showed the helper gone ${Date.now() - since} ms after it was stopped`);
    await rig.startHelper();
    since = Date.now();
    const views = await allTabs(
      pages,
      'the stream again, with the restart told',
      (v) => v.source === 'stream' && v.conn === 'alive' && v.restarts === 1 && v.instance !== before,
    );
    t.diagnostic(`every tab back on the stream ${Date.now() - since} ms after the helper listened`);
    assert.equal(leaders(views), 1);
    assert.equal(new Set(views.map((v) => v.instance)).size, 1);
    await statusFromEveryTab(pages);
  });

  test("the guide's Vite proxy serves the demo UI with live state and actions", async () => {
    const webui = join(env('REPO_ROOT'), 'webui');
    const vite = join(webui, 'node_modules/vite/bin/vite.js');
    assert.ok(existsSync(vite), `${vite} is installed (run.sh runs npm ci in webui)`);
    const port = await freePort();
    const server = spawn(process.execPath, [vite, '--host', '127.0.0.1', '--port', String(port), '--strictPort'], {
      cwd: webui,
      env: { ...process.env, HELPER_URL: rig.url },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    server.stdout.on('data', (c) => (output += c));
    server.stderr.on('data', (c) => (output += c));
    const page = await context.newPage();
    try {
      const devUrl = `http://127.0.0.1:${port}/`;
      await eventually('the Vite dev server', async () => {
        if (server.exitCode !== null) throw new Error(`vite exited: ${output}`);
        try {
          return (await fetch(devUrl)).ok;
        } catch {
          return false;
        }
      }, 60000);
      await page.goto(devUrl);
      // Its own origin, so its own shared stream: it leads.
      await page.locator('#status-source[data-source="stream"]').waitFor({ timeout: 15000 });
      assert.equal(await page.textContent('#plugin-alive'), 'yes');
      assert.equal(await page.getAttribute('#tab-role', 'data-role'), 'leader');
      await page.fill('#action-type', 'ping');
      await page.fill('#action-params', 'page=3');
      await page.click('#action-run');
      await page.locator('#action-reply[data-status="200"]').waitFor({ timeout: 15000 });
      const reply = JSON.parse(await page.textContent('#action-reply'));
      assert.equal(reply.plugin_response.echo.action, 'ping');
      assert.equal(reply.plugin_response.echo.page, 3);
    } finally {
      await page.close();
      server.kill('SIGTERM');
      if (server.exitCode === null) await new Promise((r) => server.once('exit', r));
      await sleep(0);
    }
  });
});
