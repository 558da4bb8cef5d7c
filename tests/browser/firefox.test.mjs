// The eight-tab case in a second engine: Debian's Firefox ESR, driven over
// WebDriver BiDi by puppeteer-core. Skipped, with the reason, where Firefox
// is not installed (scripts/setup.sh installs it).
import { after, before, describe, test } from 'node:test';
import { existsSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { Rig, env } from './processes.mjs';
import { eightTabs } from './tabs.mjs';

const artifacts = env('ARTIFACTS');
const firefox = process.env.FIREFOX || '/usr/bin/firefox-esr';
const missing = existsSync(firefox) ? false : `${firefox} not found (install it: apt-get install firefox-esr)`;

describe('eight tabs of the demo UI in Firefox', { skip: missing }, () => {
  let rig;
  let browser;

  before(async () => {
    rig = new Rig('firefox');
    await rig.start();
    // A cold start on a busy machine can take longer than the default 30 s.
    browser = await puppeteer.launch({ browser: 'firefox', executablePath: firefox, headless: true, timeout: 120000 });
  });

  after(async () => {
    await browser?.close();
    await rig?.stop(artifacts);
  });

  test('every tab shows the live state, answers fetch and gets each new heartbeat', async () => {
    await eightTabs(rig, () => browser.newPage());
  });
});
