// The eight-tab case and what a tab shows, shared by the engines.
import assert from 'node:assert/strict';
import { eventually } from './processes.mjs';

const tabCount = 8;

// What a tab shows, read from its page; the same in every engine.
export function view() {
  const $ = (id) => document.getElementById(id);
  return {
    alive: $('plugin-alive').textContent,
    source: $('status-source').dataset.source,
    role: $('tab-role').dataset.role,
    conn: $('conn').dataset.state,
    generation: $('settings-generation').textContent,
    instance: $('instance').textContent,
    restarts: Number($('restart-note').dataset.count),
  };
}

// Waits until every tab's view passes `check`; the bound keeps a broken run
// from hanging and names the tabs that did not get there.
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

export const leaders = (views) => views.filter((v) => v.role === 'leader').length;

// fetch('/status') from inside each tab, bounded so that a tab stuck behind
// the browser's connection limit fails instead of waiting.
export async function statusFromEveryTab(pages) {
  const answers = await Promise.all(
    pages.map((p) =>
      p.evaluate(async () => {
        const res = await fetch('/status', { cache: 'no-store', signal: AbortSignal.timeout(3000) });
        return { status: res.status, body: await res.json() };
      }),
    ),
  );
  for (const a of answers) {
    assert.equal(a.status, 200);
    assert.equal(a.body.stale_threshold_ms, 3000);
  }
}

// The eight-tab case, for any engine whose pages offer goto, evaluate and close.
export async function eightTabs(rig, newPage) {
  const pages = [];
  for (let i = 0; i < tabCount; i += 1) {
    const page = await newPage();
    await page.goto(rig.url + '/');
    pages.push(page);
  }
  const views = await allTabs(pages, 'live state in every tab', (v) => v.alive === 'yes' && v.source === 'stream');
  assert.equal(leaders(views), 1, 'one tab holds the stream');
  assert.equal(new Set(views.map((v) => v.instance)).size, 1);
  await statusFromEveryTab(pages);

  await rig.holdSimulator();
  try {
    rig.writeHeartbeat({ settings_generation: 41 });
    await allTabs(pages, 'the new heartbeat in every tab', (v) => v.generation === '41');
  } finally {
    rig.releaseSimulator();
  }
  return pages;
}
