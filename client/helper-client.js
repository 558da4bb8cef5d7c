// Browser client for the helper: live status, actions and the focus request
// over one WebSocket per tab (/socket), polling /status and fetching /action
// while the socket cannot be had; the thumbnails listing; a guard for
// controls that act. No dependencies; types and the rules for parameters
// are in helper-client.d.ts, the guide is docs/webui.md.

const pollPeriodMs = 1000;
const pollTimeoutMs = 3000;
// A socket that has not said hello by then is given up for polling.
const helloTimeoutMs = 5000;
// Until the helper's hello says how often it speaks.
const defaultKeepaliveMs = 10000;
const silenceFactor = 2.5;
// A socket that keeps failing while /status answers (a proxy without
// WebSocket forwarding, the helper's socket cap) is tried less and less often.
const maxSocketBackoffMs = 30000;
// Each action over fetch holds one of the browser's six connections to the
// helper while the plugin works; two leave the page the rest.
const fetchActionsAtOnce = 2;
const reservedParams = new Set(['type', 'action', 'id', 'sent_at_ms']);
const imageName = /\.(png|jpe?g|gif|webp|avif|svg|bmp)$/i;

export class HelperError extends Error {
  constructor(kind, message, { status = 0, body = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'HelperError';
    this.kind = kind;
    this.status = status;
    this.body = body;
  }
}

function parseBody(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text.replace(/\n$/, '');
  }
}

function abortError(signal, what) {
  const reason = signal.reason;
  if (reason instanceof HelperError) return reason;
  return new HelperError('abort', `${what} aborted`, { cause: reason });
}

function httpError(what, status, body) {
  const detail = typeof body === 'object' && body && body.error ? body.error : String(body);
  return new HelperError('http', `${what}: helper answered ${status}: ${detail}`, { status, body });
}

// The listener's fault is the page's to see, and must not stop the client.
function report(err) {
  if (typeof globalThis.reportError === 'function') globalThis.reportError(err);
  else
    setTimeout(() => {
      throw err;
    });
}

// Builds the /action query. Values are checked here so that a mistake shows
// in the page instead of reaching the plugin as something else.
export function actionQuery(type, params = {}) {
  if (typeof type !== 'string' || type === '') {
    throw new HelperError('invalid', `action type must be a non-empty string, got ${JSON.stringify(type)}`);
  }
  const q = new URLSearchParams();
  q.append('type', type);
  const entries = params instanceof URLSearchParams ? [...params] : Object.entries(params ?? {});
  const seen = new Set();
  for (const [name, value] of entries) {
    if (reservedParams.has(name)) {
      throw new HelperError('invalid', `action parameter "${name}" is reserved (type, action, id and sent_at_ms are)`);
    }
    if (seen.has(name)) {
      throw new HelperError('invalid', `action parameter "${name}" given twice; the helper would keep only the first`);
    }
    seen.add(name);
    if (value === undefined) continue;
    let text;
    if (typeof value === 'string') text = value;
    else if (typeof value === 'bigint') text = String(value);
    else if (typeof value === 'boolean') text = String(value);
    else if (typeof value === 'number' && Number.isFinite(value)) text = String(value);
    else {
      throw new HelperError('invalid', `action parameter "${name}" must be a string, finite number, bigint or boolean`);
    }
    q.append(name, text);
  }
  // URLSearchParams writes a space as "+", which the helper reads back as a
  // space; a literal "+" is written %2B, so "+5" arrives as +5.
  return q.toString();
}

// Reads the helper's HTML listing of a directory: relative, URL-escaped
// hrefs, directories ending in "/".
export function parseThumbListing(html, listingUrl) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const entries = [];
  for (const a of doc.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href');
    if (!href || href.endsWith('/')) continue;
    const name = a.textContent;
    if (!imageName.test(name)) continue;
    const url = new URL(href, listingUrl);
    entries.push({ name, url: url.pathname + url.search });
  }
  return entries;
}

// ---- the plugin's answer, as it wrote it --------------------------------

const encoder = new TextEncoder();
const envelopeHead = encoder.encode('{"plugin_response":');
const envelopeTail = encoder.encode(',"server_roundtrip_ms":');

function bytesAt(bytes, at, part) {
  for (let i = 0; i < part.length; i += 1) if (bytes[at + i] !== part[i]) return false;
  return true;
}

// The plugin's bytes inside the 200 reply of /action, or null when the reply
// is not that envelope. The tail is searched from the end: the plugin's own
// bytes may hold the same text.
function pluginBytes(bytes) {
  if (!bytesAt(bytes, 0, envelopeHead)) return null;
  for (let at = bytes.length - envelopeTail.length; at >= envelopeHead.length; at -= 1) {
    if (bytesAt(bytes, at, envelopeTail)) return bytes.subarray(envelopeHead.length, at);
  }
  return null;
}

// Text where the bytes are UTF-8, else the bytes themselves.
function textOrBytes(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return bytes;
  }
}

function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function notJson(type, body) {
  return new HelperError('reply', `action ${type}: the plugin's answer is not one JSON value`, { status: 200, body });
}

// An /action reply over HTTP, judged as the socket's reply is: the plugin's
// bytes are its answer when they are one JSON value.
function actionResult(type, status, bytes) {
  if (status !== 200) return httpError(`action ${type}`, status, parseBody(new TextDecoder().decode(bytes)));
  const plugin = pluginBytes(bytes);
  if (!plugin) return notJson(type, textOrBytes(bytes));
  const text = textOrBytes(plugin);
  const tail = new TextDecoder().decode(bytes.subarray(envelopeHead.length + plugin.length + envelopeTail.length));
  const roundtrip = Number.parseInt(tail, 10);
  if (typeof text !== 'string') return notJson(type, text);
  try {
    return { plugin_response: JSON.parse(text), server_roundtrip_ms: roundtrip };
  } catch {
    return notJson(type, text);
  }
}

// ---- double-clickjacking --------------------------------------------------

// When this page last came to the front, on the clock of event.timeStamp.
// Loading counts: time 0 is the navigation's start.
let shownAt = 0;
if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  // The event's own time: a click's is when the input came, which may be
  // before the focus it brought was dispatched.
  // A control taking the focus is no window coming to the front.
  const shown = (e) => {
    if (e.type === 'focus' && e.target !== window) return;
    if (e.type !== 'visibilitychange' || document.visibilityState === 'visible') shownAt = e.timeStamp || performance.now();
  };
  window.addEventListener('focus', shown, true);
  window.addEventListener('pageshow', shown, true);
  document.addEventListener('visibilitychange', shown, true);
}

// Another site can open a window over this page and close it between the two
// clicks of a double-click it asked for: the second click lands on this page.
// A control wrapped here ignores a click that comes less than delayMs after
// the page became visible or got the focus.
export function guardClick(listener, { delayMs = 500, onIgnored } = {}) {
  if (typeof listener !== 'function') throw new TypeError('guardClick: listener must be a function');
  return function guarded(event) {
    const at = typeof event?.timeStamp === 'number' && event.timeStamp > 0 ? event.timeStamp : performance.now();
    const since = at - shownAt;
    if (since < delayMs) {
      event?.preventDefault?.();
      onIgnored?.(event, since);
      return undefined;
    }
    return listener.call(this, event);
  };
}

// ---- the client -------------------------------------------------------------

function sameStatus(a, b) {
  if (!a || !b) return a === b;
  for (const key of Object.keys(a)) if (a[key] !== b[key]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}

// The heartbeat's age at `now`, from a state as the client keeps it.
export function heartbeatAge(state, now = Date.now()) {
  const s = state.status;
  if (!s || (!s.plugin_alive && s.heartbeat_age_ms === 0)) return null;
  const elapsed = Math.max(0, now - state.receivedAt);
  // The socket sends nothing for a live plugin's fresh heartbeats, so all
  // that is known is that the age is below the threshold: it would have said
  // otherwise.
  if (state.mode === 'stream' && s.plugin_alive) return { ms: s.stale_threshold_ms, exact: false };
  return { ms: s.heartbeat_age_ms + elapsed, exact: true };
}

// The helper answers only pages of its own origin, so a base elsewhere could
// never work; outside a page (node, tests) any absolute URL is taken.
function helperBase(baseUrl) {
  const page = globalThis.location?.href;
  let url;
  try {
    url = new URL(baseUrl ?? '/', page);
  } catch (err) {
    throw new HelperError('invalid', `baseUrl ${JSON.stringify(String(baseUrl))} is not a URL${page ? '' : ' (outside a page it must be absolute)'}`, { cause: err });
  }
  if (page && url.origin !== new URL(page).origin) {
    throw new HelperError('invalid', `baseUrl ${url.href} is not of this page's origin ${new URL(page).origin}: the helper answers only pages of its own origin (use a dev-server proxy, docs/webui.md)`);
  }
  return url.href.replace(/\/$/, '');
}

// What a /status poll found: the status, or why there is none.
async function readStatus(base, stop) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), pollTimeoutMs);
  const onStop = () => controller.abort();
  stop.addEventListener('abort', onStop, { once: true });
  try {
    const res = await fetch(base + '/status', { cache: 'no-store', signal: controller.signal });
    const text = await res.text();
    if (res.status === 200) {
      try {
        const status = JSON.parse(text);
        if (status && typeof status.plugin_alive === 'boolean') return { status };
      } catch {
        // Not the helper's status: told below.
      }
    }
    const body = parseBody(text);
    // A 4xx is a refusal (403 host not allowed, a path the server does not
    // have); a 5xx or a reply that is not a status comes from something in
    // the helper's place, such as a dev server that cannot reach it (502).
    const reason = res.status >= 400 && res.status < 500 ? 'refused' : 'proxy';
    return { failure: { reason, status: res.status, body } };
  } catch {
    return { failure: { reason: 'gone', status: 0, body: null } };
  } finally {
    clearTimeout(timer);
    stop.removeEventListener('abort', onStop);
  }
}

export class HelperClient {
  constructor(options = {}) {
    this.base = helperBase(options.baseUrl);
    this.listeners = { state: new Set(), restart: new Set() };
    this.state = Object.freeze({ status: null, mode: 'connecting', reachable: null, failure: null, instance: null, receivedAt: 0 });
    this.closed = false;
    this.stop = new AbortController();
    this.lastInstance = null;
    this.socket = null; // the socket once it said hello
    this.opening = null; // a socket not yet greeted
    this.socketFailures = 0;
    this.nextSocketAt = 0;
    this.keepaliveMs = defaultKeepaliveMs;
    this.maxInFlight = 64;
    this.pollTimer = null;
    this.waiting = []; // actions not sent yet, in order
    this.sent = new Map(); // id -> action, on the socket
    this.fetching = new Set(); // actions in flight over fetch
    this.nextId = 1;
    this.openSocket();
  }

  // ---- subscriptions -----------------------------------------------------

  on(type, listener) {
    const set = this.listeners[type];
    if (!set) throw new TypeError(`unknown event type ${JSON.stringify(type)} (state or restart)`);
    if (typeof listener !== 'function') throw new TypeError(`the ${type} listener must be a function`);
    const off = () => {
      set.delete(listener);
    };
    if (type === 'state') {
      // A listener that fails on the current state is not subscribed.
      try {
        listener(this.state);
      } catch (err) {
        report(err);
        return off;
      }
    }
    set.add(listener);
    return off;
  }

  emit(type, value) {
    for (const listener of [...this.listeners[type]]) {
      try {
        listener(value);
      } catch (err) {
        report(err);
      }
    }
  }

  setState(change) {
    const next = { ...this.state, ...change };
    const keys = Object.keys(change);
    const same = (k) => {
      if (k === 'status') return sameStatus(next.status, this.state.status);
      // Each failed poll makes a new one: the same refusal is no change.
      if (k === 'failure') return JSON.stringify(next.failure) === JSON.stringify(this.state.failure);
      return next[k] === this.state[k];
    };
    if (keys.every(same)) return;
    this.state = Object.freeze(next);
    if (next.instance && next.instance !== this.lastInstance) {
      const previous = this.lastInstance;
      this.lastInstance = next.instance;
      if (previous) this.emit('restart', { previous, current: next.instance });
    }
    this.emit('state', this.state);
  }

  // ---- the socket ---------------------------------------------------------

  openSocket() {
    if (this.closed || this.socket || this.opening) return;
    let ws;
    try {
      if (typeof WebSocket !== 'function') throw new Error('no WebSocket in this browser');
      ws = new WebSocket(this.base.replace(/^http/, 'ws') + '/socket');
    } catch {
      // Polling for good: nothing to come back to.
      this.nextSocketAt = Infinity;
      this.startPolling();
      return;
    }
    this.opening = ws;
    let greeted = false;
    let ended = false;
    let silence;
    const listen = (ms) => {
      clearTimeout(silence);
      silence = setTimeout(() => end(), ms);
    };
    const end = () => {
      if (ended) return;
      ended = true;
      clearTimeout(silence);
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
      // A peer that went silent may never finish the closing handshake: the
      // page does not wait for it.
      try {
        ws.close();
      } catch {
        // already closing
      }
      this.socketEnded(ws, greeted);
    };
    listen(helloTimeoutMs);
    ws.onclose = end;
    ws.onerror = end;
    ws.onmessage = (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (!m || typeof m !== 'object') return;
      if (m.type === 'hello') {
        greeted = true;
        if (Number.isFinite(m.keepalive_ms) && m.keepalive_ms > 0) this.keepaliveMs = m.keepalive_ms;
        if (Number.isInteger(m.max_in_flight) && m.max_in_flight > 0) this.maxInFlight = m.max_in_flight;
        this.opening = null;
        this.socket = ws;
        this.socketFailures = 0;
        if (typeof m.run === 'string' && m.run) this.setState({ instance: m.run });
        this.pump();
      }
      if (!greeted) return;
      listen(this.keepaliveMs * silenceFactor);
      if (m.type === 'status' && m.status && typeof m.status === 'object') {
        this.setState({ status: m.status, mode: 'stream', reachable: true, failure: null, receivedAt: Date.now() });
      } else if (m.type === 'reply' || (m.type === 'error' && typeof m.id === 'string')) {
        this.settle(m);
      }
    };
  }

  socketEnded(ws, greeted) {
    if (this.opening === ws) this.opening = null;
    if (this.socket === ws) this.socket = null;
    // Their answers went with the socket.
    for (const job of [...this.sent.values()]) {
      job.fail(new HelperError('network', `action ${job.type}: the socket closed before the answer came; the plugin may still run it`));
    }
    if (this.closed) return;
    if (!greeted) this.socketFailures += 1;
    const backoff = this.socketFailures ? Math.min(maxSocketBackoffMs, 1000 * 2 ** (this.socketFailures - 1)) : 0;
    this.nextSocketAt = Date.now() + backoff;
    this.startPolling();
    this.pump();
  }

  settle(m) {
    const job = this.sent.get(m.id);
    if (!job) return; // a focus reply, or an action the page stopped waiting for
    if (m.type === 'error') {
      job.fail(new HelperError('invalid', `action ${job.type}: the helper refused the message: ${m.error}`));
    } else if (m.status !== 200) {
      job.fail(httpError(`action ${job.type}`, m.status, m.body ?? null));
    } else if ('plugin_response' in m) {
      job.succeed({ plugin_response: m.plugin_response, server_roundtrip_ms: m.server_roundtrip_ms });
    } else if (typeof m.plugin_text === 'string') {
      job.fail(notJson(job.type, m.plugin_text));
    } else {
      job.fail(notJson(job.type, typeof m.plugin_base64 === 'string' ? base64Bytes(m.plugin_base64) : null));
    }
  }

  // ---- polling, while there is no socket ---------------------------------

  startPolling() {
    this.setState({ mode: 'polling' });
    if (this.pollTimer === null) this.pollTimer = setTimeout(() => this.poll(), 0);
  }

  async poll() {
    if (this.closed || this.state.mode !== 'polling') {
      this.pollTimer = null;
      return;
    }
    const started = Date.now();
    const found = await readStatus(this.base, this.stop.signal);
    if (this.closed || this.state.mode !== 'polling') {
      this.pollTimer = null;
      return;
    }
    if (found.status) this.setState({ status: found.status, reachable: true, failure: null, receivedAt: Date.now() });
    else this.setState({ reachable: false, failure: found.failure });
    // An answer means the helper is back: its socket is worth a try.
    if (found.status && Date.now() >= this.nextSocketAt) this.openSocket();
    this.pollTimer = setTimeout(() => this.poll(), Math.max(0, pollPeriodMs - (Date.now() - started)));
  }

  heartbeatAge(now) {
    return heartbeatAge(this.state, now);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.pollTimer);
    this.pollTimer = null;
    this.stop.abort();
    for (const job of [...this.waiting, ...this.sent.values(), ...this.fetching]) {
      job.fail(new HelperError('abort', `action ${job.type}: the client was closed`));
    }
    (this.socket ?? this.opening)?.onclose?.();
    this.setState({ mode: 'closed' });
  }

  // ---- actions -------------------------------------------------------------

  action(type, params, { signal, timeoutMs } = {}) {
    return new Promise((resolve, reject) => {
      const query = actionQuery(type, params);
      if (timeoutMs !== undefined && !(Number.isFinite(timeoutMs) && timeoutMs >= 0)) {
        throw new HelperError('invalid', `action ${type}: timeoutMs must be a finite number of milliseconds, got ${timeoutMs}`);
      }
      if (this.closed) throw new HelperError('invalid', `action ${type}: the client was closed`);
      if (signal?.aborted) throw abortError(signal, `action ${type}`);
      // The caller's signal and the time limit, combined by hand: older
      // browsers have no AbortSignal.any.
      let timer;
      const onAbort = () => job.fail(abortError(signal, `action ${type}`));
      const job = {
        type,
        query,
        id: null,
        fetch: null,
        done: false,
        settle: (outcome, ok) => {
          if (job.done) return;
          job.done = true;
          clearTimeout(timer);
          signal?.removeEventListener('abort', onAbort);
          const queued = this.waiting.indexOf(job);
          if (queued >= 0) this.waiting.splice(queued, 1);
          if (job.id !== null) this.sent.delete(job.id);
          job.fetch?.abort();
          (ok ? resolve : reject)(outcome);
          this.pump();
        },
        succeed: (value) => job.settle(value, true),
        fail: (err) => job.settle(err, false),
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      if (timeoutMs !== undefined) {
        timer = setTimeout(
          () => job.fail(new HelperError('timeout', `action ${type}: no answer within ${timeoutMs} ms${job.id === null && !job.fetch ? ' (never sent)' : ' (the helper still waits for the plugin)'}`)),
          timeoutMs,
        );
      }
      this.waiting.push(job);
      this.pump();
    });
  }

  // Sends what waits, in order, as far as the way it goes allows: the
  // socket up to the helper's bound, fetch two at a time. The first socket
  // is waited for.
  pump() {
    while (this.waiting.length && !this.closed) {
      if (this.socket) {
        if (this.sent.size >= this.maxInFlight) return;
        const job = this.waiting.shift();
        job.id = `a${this.nextId++}`;
        this.sent.set(job.id, job);
        try {
          this.socket.send(JSON.stringify({ type: 'action', id: job.id, query: job.query }));
        } catch (err) {
          job.fail(new HelperError('network', `action ${job.type}: the socket would not take it: ${err.message}`, { cause: err }));
        }
      } else if (this.state.mode !== 'connecting') {
        if (this.fetching.size >= fetchActionsAtOnce) return;
        this.fetchAction(this.waiting.shift());
      } else {
        return;
      }
    }
  }

  async fetchAction(job) {
    const url = `${this.base}/action?${job.query}`;
    job.fetch = new AbortController();
    this.fetching.add(job);
    try {
      const res = await fetch(url, { cache: 'no-store', signal: job.fetch.signal });
      const result = actionResult(job.type, res.status, new Uint8Array(await res.arrayBuffer()));
      if (result instanceof HelperError) job.fail(result);
      else job.succeed(result);
    } catch (err) {
      // After an abort or a time-out the job is settled already.
      job.fail(new HelperError('network', `action ${job.type}: request to ${url} failed: ${err.message}`, { cause: err }));
    } finally {
      this.fetching.delete(job);
      this.pump();
    }
  }

  focus() {
    if (this.socket) {
      this.socket.send(JSON.stringify({ type: 'focus', id: `f${this.nextId++}` }));
      return true;
    }
    const url = this.base + '/focus-lr';
    if (typeof navigator !== 'undefined' && typeof navigator.sendBeacon === 'function') return navigator.sendBeacon(url);
    fetch(url, { method: 'POST', keepalive: true }).catch(() => {});
    return true;
  }

  async thumbnails({ signal } = {}) {
    const listingUrl = this.base + '/thumbs/';
    let res;
    let text;
    try {
      // Not revalidated: the listing's date has whole seconds, so a file
      // added within the second of the last fetch would go unseen.
      res = await fetch(listingUrl, { cache: 'no-store', signal });
      text = await res.text();
    } catch (err) {
      if (signal?.aborted) throw abortError(signal, 'thumbnail listing');
      throw new HelperError('network', `thumbnail listing: request to ${listingUrl} failed: ${err.message}`, { cause: err });
    }
    if (res.status !== 200) throw httpError('thumbnail listing', res.status, parseBody(text));
    return parseThumbListing(text, new URL(listingUrl, globalThis.location?.href));
  }
}

export function connect(options) {
  return new HelperClient(options);
}
