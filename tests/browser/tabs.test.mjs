// Many tabs of the demo UI in Chromium, each on a socket of its own: long
// actions leave the page its connections, a frozen tab holds up no other,
// an old browser's tab comes back after a restart, a click right after the
// page came to the front does not act; and the demo UI through the guide's
// Vite recipe. One helper (with a simulator that holds every action) and
// one browser for the file. Started by run.sh (see processes.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { Rig, chromiumArgs, env, eventually, freePort, watchShown } from './processes.mjs';
import { allTabs, frozenTab, guardedFocus, heldActions, onSocket, restart } from './tabs.mjs';

const artifacts = env('ARTIFACTS');

describe('tabs of the demo UI in Chromium', () => {
  let rig;
  let context;
  let userDataDir;
  let pages;

  before(async () => {
    rig = new Rig('tabs', { simArgs: ['--mode', 'silence'] });
    await rig.start();
    userDataDir = mkdtempSync(join(tmpdir(), 'helper-chromium-'));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: chromiumArgs,
    });
    await context.addInitScript(watchShown);
  });

  after(async () => {
    await context?.close();
    if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
    await rig?.stop(artifacts);
  });

  test('six tabs with five held actions each still load, fetch and show thumbnails; every action gets its own answer', async () => {
    pages = await heldActions(rig, () => context.newPage());
  });

  const freezes = {
    'a confirm() dialog': async (page) => {
      const opened = new Promise((resolve) => page.once('dialog', resolve));
      await page.evaluate(() => setTimeout(() => window.confirm('frozen')));
      const dialog = await opened;
      return () => dialog.dismiss();
    },
    'a pause in the debugger': async (page) => {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Debugger.enable');
      const paused = new Promise((resolve) => cdp.once('Debugger.paused', resolve));
      await cdp.send('Debugger.pause');
      // The page's own once-a-second timer runs into the pause.
      await paused;
      return async () => {
        await cdp.send('Debugger.resume');
        await cdp.detach();
      };
    },
  };
  let generation = 50;
  for (const [how, freeze] of Object.entries(freezes)) {
    test(`a tab frozen by ${how} holds up no other tab`, async (t) => {
      assert.ok(pages, 'the tabs are open');
      generation += 1;
      t.diagnostic(`the other tabs showed it ${await frozenTab(rig, pages, freeze, generation)} ms after the write`);
    });
  }

  test('after a restart an old browser (no AbortSignal.any) is back on the socket within 3 s', async (t) => {
    assert.ok(pages, 'the tabs are open');
    for (const p of pages) await p.close();
    const old = await context.newPage();
    await old.addInitScript(() => {
      delete AbortSignal.any;
    });
    await old.goto(rig.url + '/');
    pages = [old, await context.newPage()];
    await pages[1].goto(rig.url + '/');
    await allTabs(pages, 'both tabs on the socket', onSocket);
    t.diagnostic(`both back on the socket ${await restart(rig, pages)} ms after the helper listened`);
  });

  test('a click right after the page came to the front does not act', async () => {
    // Headless Chromium keeps every page visible and focused, so it tells no
    // page that it came to the front (Firefox does: firefox.test.mjs). Here
    // the window's focus event comes as a browser sends it when the press
    // itself brings the window up: on the mouse going down.
    await guardedFocus(rig, pages[1], (page) =>
      page.evaluate(() => {
        window.addEventListener('mousedown', () => window.dispatchEvent(new FocusEvent('focus')), { once: true, capture: true });
      }),
    );
  });

  test("the guide's Vite recipe: the author's look-alike files stay the author's, the socket goes through, a stopped helper shows within 2 s", async (t) => {
    const repo = env('REPO_ROOT');
    const webui = join(repo, 'webui');
    const vite = join(webui, 'node_modules/vite/bin/vite.js');
    assert.ok(existsSync(vite), `${vite} is installed (run.sh runs npm ci in webui)`);
    // The demo UI with the recipe as it is, plus files of the author's whose
    // names start with the helper's paths.
    const work = mkdtempSync(join(tmpdir(), 'helper-vite-'));
    const own = { '/statusBar.js': 'export const bar = 1;\n', '/events.css': 'body { margin: 0 }\n', '/actions.js': '// actions\n', '/thumbsGrid.js': '// grid\n', '/socketry.js': '// sockets\n' };
    mkdirSync(join(work, 'public'));
    for (const [name, text] of Object.entries(own)) writeFileSync(join(work, 'public', name), text);
    writeFileSync(join(work, 'vite.config.mjs'), `import recipe from ${JSON.stringify(join(webui, 'vite.config.js'))};
export default { ...recipe, root: ${JSON.stringify(webui)}, publicDir: ${JSON.stringify(join(work, 'public'))},
  server: { ...recipe.server, fs: { allow: [${JSON.stringify(webui)}, ${JSON.stringify(join(repo, 'client'))}] } } };
`);
    const port = await freePort();
    const server = spawn(process.execPath, [vite, '--config', join(work, 'vite.config.mjs'), '--port', String(port), '--strictPort'], {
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
      await allTabs([page], 'the page on its socket through Vite', onSocket);
      const served = await page.evaluate(async (names) => Promise.all(names.map(async (n) => (await fetch(n)).text())), Object.keys(own));
      assert.deepEqual(served, Object.values(own));

      // An action over the socket through the proxy.
      await page.evaluate(() => {
        window.viaVite = window.helper.action('hold', { via: 'vite' });
      });
      const [request] = await eventually('the action at the plugin', () => {
        const found = rig.pendingRequests().filter((r) => r.via === 'vite');
        return found.length === 1 && found;
      });
      rig.answer(request.id, '{"through":"vite"}');
      assert.deepEqual((await page.evaluate(() => window.viaVite)).plugin_response, { through: 'vite' });

      const stopping = Date.now();
      await rig.stopHelper();
      await allTabs([page], 'the helper gone within 2 s through the proxy', (v) => v.conn === 'unreachable', 2000);
      t.diagnostic(`the page showed the helper gone ${Date.now() - stopping} ms after the stop began`);
      assert.equal((await page.evaluate(() => window.helper.state.failure)).status, 502);
      await rig.startHelper();
      await allTabs([page], 'the socket again through Vite', onSocket);
    } finally {
      await page.close();
      server.kill('SIGTERM');
      if (server.exitCode === null) await new Promise((r) => server.once('exit', r));
      rmSync(work, { recursive: true, force: true });
    }
  });
});
