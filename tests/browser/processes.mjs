// A helper and a plugin simulator of a test's own, in a private directory,
// for tests that stop and start the helper. run.sh passes in:
//   HELPER_BIN  the helper binary (a path ending in .exe runs under wine)
//   WEB_ROOT    the built demo UI
//   REPO_ROOT   the repository, for tools/plugin_sim.py
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, writeFileSync, appendFileSync, readFileSync, existsSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`environment variable ${name} is not set; start this test through run.sh`);
  return value;
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for a condition outside the page; the bound only keeps a broken run
// from hanging.
export async function eventually(what, check, boundMs = 15000) {
  const end = Date.now() + boundMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(50);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

// A test's own HTTP server (another origin, a proxy) on a free port of 127.0.0.1.
export async function listenOnLoopback(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

export async function closeServer(server) {
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
}

const winPath = (path) => 'Z:' + path.replaceAll('/', '\\');

export class Rig {
  // simArgs: more arguments for the plugin simulator, e.g. ['--mode', 'silence'].
  constructor(label, { simArgs = [] } = {}) {
    this.simArgs = simArgs;
    this.helperBin = env('HELPER_BIN');
    this.webRoot = env('WEB_ROOT');
    this.repo = env('REPO_ROOT');
    this.work = mkdtempSync(join(tmpdir(), `helper-${label}-`));
    this.ipc = join(this.work, 'lr-marlowick');
    this.log = join(this.work, 'helper.log');
    this.helper = null;
    this.sim = null;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    this.port = await freePort();
    mkdirSync(this.ipc, { recursive: true });
    this.sim = spawn(
      'python3',
      [join(this.repo, 'tools/plugin_sim.py'), '--ipc-dir', this.ipc, '--color-scheme', 'dark', '--prefetch-state', 'ready',
        '--settings-generation', '7', '--thumbnails', '1', ...this.simArgs],
      { stdio: ['ignore', 'ignore', 'ignore'] },
    );
    await this.startHelper();
  }

  // Starts the helper on this rig's port (the same again after a stop).
  async startHelper() {
    appendFileSync(this.log, `--- helper started on port ${this.port}\n`);
    const args = ['-port', String(this.port), '-version', 'browser-test'];
    let command = this.helperBin;
    let childEnv = { ...process.env, TMPDIR: this.work };
    if (this.helperBin.endsWith('.exe')) {
      const w = winPath(this.work);
      childEnv = { ...childEnv, WINEDEBUG: '-all', HELPER_TEMP: w, TMP: w, TEMP: w };
      args.unshift(this.helperBin);
      args.push('-web', winPath(this.webRoot));
      command = 'wine';
    } else {
      args.push('-web', this.webRoot);
    }
    const child = spawn(command, args, { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (chunk) => appendFileSync(this.log, chunk));
    this.helper = child;
    await eventually(`the helper listening on 127.0.0.1:${this.port}`, async () => {
      if (child.exitCode !== null) throw new Error(`the helper exited: ${readFileSync(this.log, 'utf8')}`);
      return listening(this.port);
    }, 30000);
  }

  async stopHelper() {
    const child = this.helper;
    this.helper = null;
    if (!child) return;
    child.kill('SIGTERM');
    await exited(child);
  }

  // Writes a heartbeat of the test's own while the simulator is held still,
  // so that only this test's settings are published meanwhile.
  // The signal only asks: on a busy machine the simulator may still finish a
  // write of its own after kill() returns, so wait until it is stopped.
  async holdSimulator() {
    process.kill(this.sim.pid, 'SIGSTOP');
    await eventually('the simulator stopped', () => {
      const stat = readFileSync(`/proc/${this.sim.pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2)[0] === 'T';
    });
  }

  releaseSimulator() {
    process.kill(this.sim.pid, 'SIGCONT');
  }

  writeHeartbeat(fields) {
    const body = JSON.stringify({ ts_ms: Date.now(), prefetch_state: 'ready', color_scheme: 'dark', show_metadata: true,
      settings_generation: 7, ...fields });
    const temporary = join(this.ipc, 'heartbeat.browser-test.tmp');
    writeFileSync(temporary, body);
    renameSync(temporary, join(this.ipc, 'heartbeat.json'));
  }

  // The action requests the helper wrote and nobody answered yet, parsed.
  pendingRequests() {
    return readdirSync(this.ipc)
      .filter((name) => /^req-.+\.json$/.test(name) && !existsSync(join(this.ipc, name.replace(/^req-/, 'resp-'))))
      .map((name) => JSON.parse(readFileSync(join(this.ipc, name), 'utf8')));
  }

  // Answers one request as the plugin would: a finished file renamed into place.
  answer(id, bytes) {
    const temporary = join(this.ipc, `answer-${id}.part`);
    writeFileSync(temporary, bytes);
    renameSync(temporary, join(this.ipc, `resp-${id}.json`));
  }

  lines(pattern) {
    return existsSync(this.log) ? readFileSync(this.log, 'utf8').split('\n').filter((l) => pattern.test(l)).length : 0;
  }

  async stop(artifacts) {
    await this.stopHelper();
    if (this.sim) {
      try {
        process.kill(this.sim.pid, 'SIGCONT');
      } catch {
        // already gone
      }
      this.sim.kill('SIGTERM');
      await exited(this.sim);
    }
    if (artifacts && existsSync(this.log)) {
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(join(artifacts, `${this.work.split('/').pop()}.log`), readFileSync(this.log));
    }
    rmSync(this.work, { recursive: true, force: true });
  }
}

// What a page saw last of coming to the front, on the clock of its events:
// the same events the client's guardClick watches; and its last click. Installed before the
// page's own scripts (addInitScript, evaluateOnNewDocument).
export function watchShown() {
  window.__shownAt = 0;
  const shown = (e) => {
    if (e.type === 'focus' && e.target !== window) return;
    if (e.type !== 'visibilitychange' || document.visibilityState === 'visible') window.__shownAt = e.timeStamp || performance.now();
  };
  window.addEventListener('focus', shown, true);
  window.addEventListener('pageshow', shown, true);
  document.addEventListener('visibilitychange', shown, true);
  window.__clickAt = 0;
  window.addEventListener('click', (e) => (window.__clickAt = e.timeStamp), true);
}

// Waits until the page's acting controls take clicks again: 500 ms after it
// last came to the front.
export function armed(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const look = () => (performance.now() - window.__shownAt >= 520 ? resolve() : setTimeout(look, 20));
        look();
      }),
  );
}

// Before a test clicks a control that acts: a click on the page's heading
// gives its window the focus (a headless page may not have it, and the click
// that brings it would be ignored), then the guard's half second passes.
export async function readyToAct(page) {
  await page.click('h1');
  await armed(page);
}

export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
