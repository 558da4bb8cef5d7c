// Browser client for the helper's HTTP API: live status shared by every tab
// of the origin, actions, the focus request and the thumbnails listing.
// No dependencies; types and the rules for parameters are in
// helper-client.d.ts, the guide is docs/webui.md.

const pollPeriodMs = 1000;
// The helper sends a comment after a spell without a message, and names
// that spell in the stream's first message (keep-alive-ms); a stream silent
// for the spell and this margin is taken for dead. Until the first message,
// the helper's usual 15 s and the margin.
const quietMarginMs = 5000;
const defaultQuietMs = 15000 + quietMarginMs;
const pollTimeoutMs = 3000;
// Nothing should be spread over the stream when it keeps failing while
// /status answers (a proxy that buffers, the helper's stream limit).
const maxStreamBackoffMs = 30000;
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

// Splits a server-sent event stream into messages. Comments are reported
// too: they are the stream's sign of life.
export class EventStreamParser {
  constructor(onMessage, onComment = () => {}) {
    this.onMessage = onMessage;
    this.onComment = onComment;
    this.buffer = '';
    this.reset();
    this.lastEventId = '';
    this.keepAliveMs = 0;
  }

  reset() {
    this.event = '';
    this.data = [];
    this.hasData = false;
  }

  push(text) {
    this.buffer += text;
    for (;;) {
      const end = this.buffer.search(/\r\n|\r|\n/);
      if (end < 0) return;
      // A lone "\r" at the end may be the first half of "\r\n".
      if (this.buffer[end] === '\r' && end === this.buffer.length - 1) return;
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + (this.buffer.startsWith('\r\n', end) ? 2 : 1));
      this.line(line);
    }
  }

  line(line) {
    if (line === '') {
      if (this.hasData) {
        this.onMessage({ event: this.event || 'message', data: this.data.join('\n'), id: this.lastEventId });
      }
      this.reset();
      return;
    }
    if (line.startsWith(':')) {
      this.onComment(line.slice(1).trimStart());
      return;
    }
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.event = value;
    else if (field === 'data') {
      this.data.push(value);
      this.hasData = true;
    } else if (field === 'id' && !value.includes('\0')) this.lastEventId = value;
    else if (field === 'keep-alive-ms' && /^[0-9]{1,9}$/.test(value)) this.keepAliveMs = Number(value);
  }
}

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
  // The stream sends nothing for a live plugin's fresh heartbeats, so all
  // that is known is that the age is below the threshold: the stream would
  // have said otherwise.
  if (state.mode === 'stream' && s.plugin_alive) return { ms: s.stale_threshold_ms, exact: false };
  return { ms: s.heartbeat_age_ms + elapsed, exact: true };
}

export class HelperClient {
  constructor(options = {}) {
    const base = new URL(options.baseUrl ?? '/', globalThis.location?.href);
    this.base = base.href.replace(/\/$/, '');
    this.quietMs = options.quietMs ?? defaultQuietMs;
    this.quietGiven = options.quietMs !== undefined;
    this.listeners = { state: new Set(), restart: new Set() };
    this.state = {
      status: null,
      mode: 'connecting',
      reachable: null,
      instance: null,
      receivedAt: 0,
      role: 'solo',
    };
    this.closed = false;
    this.stop = new AbortController();
    this.lastInstance = null;
    this.pollLoop = false;
    this.streamFailures = 0;
    this.nextStreamAt = 0;

    const shareable =
      options.share !== false &&
      typeof BroadcastChannel === 'function' &&
      typeof navigator !== 'undefined' &&
      navigator.locks &&
      typeof navigator.locks.request === 'function';
    if (!shareable) {
      this.lead();
      return;
    }
    this.setState({ role: 'follower' });
    const name = `helper-client ${this.base}`;
    this.channel = new BroadcastChannel(name);
    this.channel.onmessage = (e) => this.onChannel(e.data);
    // Whoever holds the lock holds the stream; the others queue for it, so
    // the next in line takes over as soon as the holder's tab goes.
    navigator.locks
      .request(name, { signal: this.stop.signal }, () => {
        if (this.closed) return undefined;
        this.lead();
        return new Promise((resolve) => this.stop.signal.addEventListener('abort', resolve, { once: true }));
      })
      .catch(() => {});
    this.channel.postMessage({ kind: 'hello' });
  }

  // ---- subscriptions -----------------------------------------------------

  on(type, listener) {
    const set = this.listeners[type];
    if (!set) throw new TypeError(`unknown event type ${JSON.stringify(type)} (state or restart)`);
    set.add(listener);
    if (type === 'state') listener(this.state);
    return () => set.delete(listener);
  }

  emit(type, value) {
    for (const listener of this.listeners[type]) {
      try {
        listener(value);
      } catch (err) {
        // One listener's fault must not stop the others.
        setTimeout(() => {
          throw err;
        });
      }
    }
  }

  setState(change) {
    const next = { ...this.state, ...change };
    const keys = Object.keys(change);
    if (keys.every((k) => (k === 'status' ? sameStatus(next.status, this.state.status) : next[k] === this.state[k]))) return;
    this.state = Object.freeze(next);
    if (next.instance && next.instance !== this.lastInstance) {
      const previous = this.lastInstance;
      this.lastInstance = next.instance;
      if (previous) this.emit('restart', { previous, current: next.instance });
    }
    this.emit('state', this.state);
  }

  // The leader's state, as every tab shares it: the role stays each tab's own.
  shared() {
    const { role, ...rest } = this.state;
    return rest;
  }

  publish(change) {
    this.setState(change);
    if (this.channel && this.state.role === 'leader') this.channel.postMessage({ kind: 'state', state: this.shared() });
  }

  onChannel(message) {
    if (this.closed || !message) return;
    if (message.kind === 'hello' && this.state.role === 'leader' && this.state.status) {
      this.channel.postMessage({ kind: 'state', state: this.shared() });
    } else if (message.kind === 'state' && this.state.role === 'follower') {
      this.setState(message.state);
    }
  }

  // ---- the live status, held by one tab ---------------------------------

  lead() {
    if (this.closed) return;
    this.setState({ role: this.channel ? 'leader' : 'solo' });
    this.openStream();
  }

  async openStream() {
    if (this.closed || this.streaming) return;
    this.streaming = true;
    const local = new AbortController();
    const stopLocal = () => local.abort();
    this.stop.signal.addEventListener('abort', stopLocal, { once: true });
    let quiet;
    const awake = () => {
      clearTimeout(quiet);
      quiet = setTimeout(() => local.abort(new Error(`no message or keep-alive for ${this.quietMs} ms`)), this.quietMs);
    };
    let delivered = false;
    try {
      awake();
      const res = await fetch(this.base + '/events', {
        cache: 'no-store',
        headers: { Accept: 'text/event-stream' },
        signal: local.signal,
      });
      if (!res.ok) throw new Error(`GET /events answered ${res.status}`);
      const parser = new EventStreamParser((m) => {
        if (m.event !== 'status') return;
        let status;
        try {
          status = JSON.parse(m.data);
        } catch {
          return;
        }
        delivered = true;
        this.streamFailures = 0;
        if (!this.quietGiven && parser.keepAliveMs > 0) this.quietMs = parser.keepAliveMs + quietMarginMs;
        this.publish({ status, mode: 'stream', reachable: true, instance: m.id || null, receivedAt: Date.now() });
      });
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        awake();
        parser.push(value);
      }
    } catch {
      // Whatever ended it, polling takes over below.
    } finally {
      clearTimeout(quiet);
      this.stop.signal.removeEventListener('abort', stopLocal);
      local.abort();
      this.streaming = false;
    }
    if (this.closed) return;
    if (!delivered) this.streamFailures += 1;
    const backoff = Math.min(maxStreamBackoffMs, this.streamFailures > 0 ? 1000 * 2 ** (this.streamFailures - 1) : 0);
    this.nextStreamAt = Date.now() + backoff;
    this.startPolling();
  }

  // One loop at most: a stream may fail again while a poll is on its way.
  startPolling() {
    this.publish({ mode: 'polling' });
    if (this.pollLoop) return;
    this.pollLoop = true;
    this.pollTimer = setTimeout(() => this.poll(), 0);
  }

  async poll() {
    if (this.closed || this.state.mode !== 'polling') {
      this.pollLoop = false;
      return;
    }
    const started = Date.now();
    let ok = false;
    try {
      const res = await fetch(this.base + '/status', {
        cache: 'no-store',
        signal: AbortSignal.any([this.stop.signal, AbortSignal.timeout(pollTimeoutMs)]),
      });
      if (!res.ok) throw new Error(`GET /status answered ${res.status}`);
      const status = await res.json();
      ok = true;
      // While the stream is being opened again, its first event decides.
      if (this.state.mode === 'polling') this.publish({ status, reachable: true, receivedAt: Date.now() });
    } catch {
      if (this.state.mode === 'polling') this.publish({ reachable: false });
    }
    if (this.closed || this.state.mode !== 'polling') {
      this.pollLoop = false;
      return;
    }
    if (ok && !this.streaming && Date.now() >= this.nextStreamAt) this.openStream();
    this.pollTimer = setTimeout(() => this.poll(), Math.max(0, pollPeriodMs - (Date.now() - started)));
  }

  heartbeatAge(now) {
    return heartbeatAge(this.state, now);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.pollTimer);
    this.stop.abort();
    this.channel?.close();
  }

  // ---- requests ------------------------------------------------------------

  async action(type, params, { signal, timeoutMs } = {}) {
    const url = `${this.base}/action?${actionQuery(type, params)}`;
    if (timeoutMs !== undefined && !(Number.isFinite(timeoutMs) && timeoutMs >= 0)) {
      throw new HelperError('invalid', `action ${type}: timeoutMs must be a finite number of milliseconds, got ${timeoutMs}`);
    }
    const signals = [];
    if (signal) signals.push(signal);
    if (timeoutMs !== undefined) signals.push(AbortSignal.timeout(timeoutMs));
    const waiting = signals.length ? AbortSignal.any(signals) : undefined;
    let res;
    let text;
    try {
      res = await fetch(url, { cache: 'no-store', signal: waiting });
      text = await res.text();
    } catch (err) {
      if (waiting?.aborted) {
        if (signal?.aborted) throw abortError(signal, `action ${type}`);
        throw new HelperError('timeout', `action ${type}: no answer within ${timeoutMs} ms (the helper still waits for the plugin)`, { cause: err });
      }
      throw new HelperError('network', `action ${type}: request to ${url} failed: ${err.message}`, { cause: err });
    }
    const body = parseBody(text);
    if (res.status !== 200) {
      const detail = typeof body === 'object' && body && body.error ? body.error : String(body);
      throw new HelperError('http', `action ${type}: helper answered ${res.status}: ${detail}`, { status: res.status, body });
    }
    if (typeof body !== 'object' || body === null || !('plugin_response' in body)) {
      throw new HelperError('reply', `action ${type}: the plugin's answer is not JSON`, { status: 200, body: text });
    }
    return body;
  }

  focus() {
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
    if (res.status !== 200) {
      throw new HelperError('http', `thumbnail listing: helper answered ${res.status}`, { status: res.status, body: parseBody(text) });
    }
    return parseThumbListing(text, new URL(listingUrl, globalThis.location?.href));
  }
}

export function connect(options) {
  return new HelperClient(options);
}
