// The tab cases in a second engine: Debian's Firefox ESR, driven over
// WebDriver BiDi by puppeteer-core, one browser for the file. Skipped, with
// the reason, where Firefox is not installed (scripts/setup.sh installs it).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import puppeteer from 'puppeteer-core';
import { Rig, env, watchShown } from './processes.mjs';
import { allTabs, foreignSocket, frozenTab, guardedFocus, heldActions, onSocket, restart } from './tabs.mjs';

const artifacts = env('ARTIFACTS');
const firefox = process.env.FIREFOX || '/usr/bin/firefox-esr';
const missing = existsSync(firefox) ? false : `${firefox} not found (install it: apt-get install firefox-esr)`;
const otherSiteName = 'elsewhere.test';

describe('tabs of the demo UI in Firefox', { skip: missing }, () => {
  let rig;
  let browser;
  let pages;
  let elsewhere;

  before(async () => {
    rig = new Rig('firefox', { simArgs: ['--mode', 'silence'] });
    await rig.start();
    elsewhere = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>elsewhere</title>');
    });
    await new Promise((resolve) => elsewhere.listen(0, '127.0.0.1', resolve));
    // A cold start on a busy machine can take longer than the default 30 s.
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: firefox,
      headless: true,
      timeout: 120000,
      // The other site's name resolves to 127.0.0.1.
      extraPrefsFirefox: { 'network.dns.localDomains': otherSiteName },
    });
  });

  after(async () => {
    await browser?.close();
    elsewhere?.closeAllConnections();
    if (elsewhere) await new Promise((resolve) => elsewhere.close(resolve));
    await rig?.stop(artifacts);
  });

  const newPage = async () => {
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(watchShown);
    return page;
  };

  test('six tabs with five held actions each still load, fetch and show thumbnails; every action gets its own answer', async () => {
    pages = await heldActions(rig, newPage);
  });

  test('a tab frozen by a confirm() dialog holds up no other tab', async (t) => {
    assert.ok(pages, 'the tabs are open');
    const ms = await frozenTab(rig, pages, async (page) => {
      const opened = new Promise((resolve) => page.once('dialog', resolve));
      await page.evaluate(() => setTimeout(() => window.confirm('frozen')));
      const dialog = await opened;
      return () => dialog.dismiss();
    }, 61);
    t.diagnostic(`the other tabs showed it ${ms} ms after the write`);
  });

  test('after a restart an old browser (no AbortSignal.any) is back on the socket within 3 s', async (t) => {
    assert.ok(pages, 'the tabs are open');
    for (const p of pages) await p.close();
    const old = await newPage();
    await old.evaluateOnNewDocument(() => {
      delete AbortSignal.any;
    });
    await old.goto(rig.url + '/');
    pages = [old, await newPage()];
    await pages[1].goto(rig.url + '/');
    await allTabs(pages, 'both tabs on the socket', onSocket);
    t.diagnostic(`both back on the socket ${await restart(rig, pages)} ms after the helper listened`);
  });

  test('a click right after the page came to the front does not act', async () => {
    // Firefox tells a page brought to the front (visibilitychange, focus),
    // a moment after bringToFront returns: the click waits for the page to
    // have seen it.
    await guardedFocus(rig, pages[1], async (page) => {
      const before = await page.evaluate(() => window.__shownAt);
      await pages[0].bringToFront();
      await page.bringToFront();
      await page.waitForFunction((t) => window.__shownAt > t && document.visibilityState === 'visible', { polling: 10 }, before);
    });
  });

  for (const host of ['127.0.0.1', otherSiteName]) {
    test(`a page of ${host} on another port cannot open the socket`, async () => {
      const page = await newPage();
      try {
        await foreignSocket(rig, rig.url, page, `http://${host}:${elsewhere.address().port}/`);
      } finally {
        await page.close();
      }
    });
  }
});
