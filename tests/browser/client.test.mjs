// The client module in node: the query builder on tables; actions against
// the helper run.sh started (HELPER_URL) and against a scripted server for
// the error replies, the fallback's two-at-a-time rule and the state's
// reasons; the socket protocol against a scripted socket. Node 20 has no
// WebSocket of its own, so without the scripted one the client polls and
// fetches, as in a browser whose socket failed.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { HelperClient, HelperError, actionQuery } from '../../client/helper-client.js';
import { env, eventually, freePort } from './processes.mjs';

const helperUrl = env('HELPER_URL');

async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    assert.ok(err instanceof HelperError, `a HelperError, not ${err}`);
    return err;
  }
  assert.fail('resolved instead of rejecting');
}

// Waits for the client's state to pass `check`.
function stateWhere(client, check) {
  return new Promise((resolve) => {
    let off = () => {};
    off = client.on('state', (s) => {
      if (!check(s)) return;
      resolve(s);
      queueMicrotask(() => off());
    });
  });
}

describe('action query', () => {
  test('values become the text the helper reads back', () => {
    const cases = [
      [{ page: 2 }, 'type=t&page=2'],
      [{ big: 12345678901234567890n }, 'type=t&big=12345678901234567890'],
      [{ ratio: 1.5, on: true, none: undefined }, 'type=t&ratio=1.5&on=true'],
      [{ plus: '+5', note: 'a&b c' }, 'type=t&plus=%2B5&note=a%26b+c'],
      [{ empty: '' }, 'type=t&empty='],
      [new URLSearchParams('x=1&y=2'), 'type=t&x=1&y=2'],
    ];
    for (const [params, query] of cases) assert.equal(actionQuery('t', params), query);
  });

  test('mistakes are refused before anything is sent', () => {
    const cases = [
      ['', {}, /non-empty/],
      [undefined, {}, /non-empty/],
      ['t', { type: 'x' }, /"type" is reserved/],
      ['t', { id: 'x' }, /"id" is reserved/],
      ['t', { sent_at_ms: 1 }, /reserved/],
      ['t', { action: 'x' }, /reserved/],
      ['t', new URLSearchParams('k=1&k=2'), /"k" given twice/],
      ['t', { n: NaN }, /finite number/],
      ['t', { o: { a: 1 } }, /must be a string/],
      ['t', { n: null }, /must be a string/],
    ];
    for (const [type, params, message] of cases) {
      assert.throws(() => actionQuery(type, params), (err) => err instanceof HelperError && err.kind === 'invalid' && message.test(err.message));
    }
  });
});

describe('over HTTP', () => {
  let scripted;
  let scriptedUrl;
  let statusReply = [200, 'application/json', '{"plugin_alive":true,"heartbeat_age_ms":5,"stale_threshold_ms":3000}'];
  const held = []; // [n, res] of /action?type=hold, in arrival order
  let inFlight = 0;
  let mostInFlight = 0;
  const envelope = (plugin) => Buffer.concat([Buffer.from('{"plugin_response":'), Buffer.from(plugin), Buffer.from(',"server_roundtrip_ms":3}')]);
  const replies = new Map([
    ['/action?type=bad', [400, 'text/plain; charset=utf-8', '{"error":"missing type"}\n']],
    ['/action?type=host', [403, 'text/plain; charset=utf-8', 'forbidden: host not allowed\n']],
    ['/action?type=gone', [404, 'text/plain; charset=utf-8', '404 page not found\n']],
    ['/action?type=late', [504, 'application/json', '{"error":"plugin did not respond","id":"17-1","elapsed_ms":60003}']],
    ['/action?type=word', [200, 'application/json', envelope('hello')]],
    // Valid JSON as a whole, but not one value of the plugin's.
    ['/action?type=two', [200, 'application/json', envelope('1,"x":2')]],
    ['/action?type=binary', [200, 'application/json', envelope(Buffer.from([0xff, 0x00, 0x41]))]],
    ['/action?type=tail', [200, 'application/json', envelope('{"s":",\\"server_roundtrip_ms\\":"}')]],
  ]);

  before(async () => {
    scripted = createServer((req, res) => {
      if (req.url === '/status') {
        const [status, type, body] = statusReply;
        res.writeHead(status, { 'Content-Type': type });
        res.end(body);
        return;
      }
      const hold = /^\/action\?type=hold&n=(\d+)$/.exec(req.url);
      if (hold) {
        inFlight += 1;
        mostInFlight = Math.max(mostInFlight, inFlight);
        held.push([Number(hold[1]), res]);
        res.on('close', () => (inFlight -= 1));
        return;
      }
      const reply = replies.get(req.url);
      if (!reply) return; // never answers: for time-outs and aborts
      const [status, type, body] = reply;
      res.writeHead(status, { 'Content-Type': type });
      res.end(body);
    });
    await new Promise((r) => scripted.listen(0, '127.0.0.1', r));
    scriptedUrl = `http://127.0.0.1:${scripted.address().port}`;
  });

  after(async () => {
    scripted.closeAllConnections();
    await new Promise((r) => scripted.close(r));
  });

  test("resolves with the helper's envelope around the plugin's answer", async () => {
    const client = new HelperClient({ baseUrl: helperUrl });
    try {
      const reply = await client.action('ping', { page: 2, note: 'a&b c', plus: '+5' });
      assert.equal(reply.plugin_response.ok, true);
      const { echo } = reply.plugin_response;
      assert.deepEqual([echo.action, echo.page, echo.note, echo.plus], ['ping', 2, 'a&b c', 5]);
      assert.equal(typeof reply.server_roundtrip_ms, 'number');
    } finally {
      client.close();
    }
  });

  test("every failure rejects with one error type carrying status and body, the plugin's own bytes for kind reply", async () => {
    const client = new HelperClient({ baseUrl: scriptedUrl });
    try {
      const cases = [
        ['bad', 'http', 400, { error: 'missing type' }],
        ['host', 'http', 403, 'forbidden: host not allowed'],
        ['gone', 'http', 404, '404 page not found'],
        ['late', 'http', 504, { error: 'plugin did not respond', id: '17-1', elapsed_ms: 60003 }],
        ['word', 'reply', 200, 'hello'],
        ['two', 'reply', 200, '1,"x":2'],
        ['binary', 'reply', 200, new Uint8Array([0xff, 0x00, 0x41])],
      ];
      for (const [type, kind, status, body] of cases) {
        const err = await rejection(client.action(type));
        assert.deepEqual([err.kind, err.status, err.body], [kind, status, body], type);
      }
      // The envelope's tail inside the plugin's answer is the plugin's.
      assert.deepEqual(await client.action('tail'), { plugin_response: { s: ',"server_roundtrip_ms":' }, server_roundtrip_ms: 3 });
    } finally {
      client.close();
    }
  });

  test('time-outs and aborts reject as such, without AbortSignal.any', async () => {
    const any = AbortSignal.any;
    delete AbortSignal.any;
    const client = new HelperClient({ baseUrl: scriptedUrl });
    try {
      const timedOut = await rejection(client.action('slow', {}, { timeoutMs: 100 }));
      assert.deepEqual([timedOut.kind, timedOut.status, timedOut.body], ['timeout', 0, null]);

      const stop = new AbortController();
      const waiting = client.action('slow', {}, { signal: stop.signal, timeoutMs: 60000 });
      setTimeout(() => stop.abort(), 50);
      assert.equal((await rejection(waiting)).kind, 'abort');
      assert.equal((await rejection(client.action('slow', {}, { signal: AbortSignal.abort() }))).kind, 'abort');
      assert.equal((await rejection(client.action('slow', {}, { timeoutMs: -1 }))).kind, 'invalid');
    } finally {
      AbortSignal.any = any;
      client.close();
    }
  });

  test('at most two actions in flight; the rest wait and go in order', async () => {
    const client = new HelperClient({ baseUrl: scriptedUrl });
    try {
      const results = [1, 2, 3, 4, 5].map((n) => client.action('hold', { n }));
      // Each is answered once it is there, in the order sent: then at most
      // one waiting action has gone out at a time, and two that went out on
      // two connections cannot overtake each other on the way.
      for (const n of [1, 2, 3, 4, 5]) {
        await eventually(`action ${n} at the server`, () => held.some(([m]) => m === n));
        assert.ok(inFlight <= 2);
        const [, res] = held.find(([m]) => m === n);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(`{"plugin_response":{"n":${n}},"server_roundtrip_ms":1}`);
      }
      // The first two go together and may arrive either way round.
      const arrived = held.map(([n]) => n);
      assert.deepEqual([...arrived.slice(0, 2).sort(), ...arrived.slice(2)], [1, 2, 3, 4, 5]);
      assert.equal(mostInFlight, 2);
      const answers = await Promise.all(results);
      assert.deepEqual(answers.map((a) => a.plugin_response.n), [1, 2, 3, 4, 5]);
    } finally {
      client.close();
    }
  });

  test('the state says why the helper is not usable', async () => {
    const cases = [
      [[403, 'text/plain; charset=utf-8', 'forbidden: host not allowed\n'], { reason: 'refused', status: 403, body: 'forbidden: host not allowed' }],
      [[502, 'text/plain', ''], { reason: 'proxy', status: 502, body: '' }],
      [[200, 'text/html', '<!doctype html>'], { reason: 'proxy', status: 200, body: '<!doctype html>' }],
    ];
    for (const [reply, failure] of cases) {
      statusReply = reply;
      const client = new HelperClient({ baseUrl: scriptedUrl });
      try {
        const state = await stateWhere(client, (s) => s.reachable === false);
        assert.deepEqual(state.failure, failure);
        assert.equal(state.mode, 'polling');
      } finally {
        client.close();
      }
    }
    const client = new HelperClient({ baseUrl: `http://127.0.0.1:${await freePort()}` });
    try {
      const state = await stateWhere(client, (s) => s.reachable === false);
      assert.deepEqual(state.failure, { reason: 'gone', status: 0, body: null });
      const err = await rejection(client.action('ping'));
      assert.deepEqual([err.kind, err.status, err.body], ['network', 0, null]);
    } finally {
      client.close();
    }
  });
});

describe('the client itself', () => {
  let reported = [];
  const reportError = globalThis.reportError;
  before(() => {
    globalThis.reportError = (err) => reported.push(err);
  });
  after(() => {
    globalThis.reportError = reportError;
  });
  afterEach(() => {
    reported = [];
  });

  test('a listener that throws neither breaks on() nor stays subscribed, nor stops the others', async () => {
    const client = new HelperClient({ baseUrl: helperUrl });
    try {
      let badCalls = 0;
      const off = client.on('state', () => {
        badCalls += 1;
        throw new Error('render failed');
      });
      assert.equal(typeof off, 'function');
      off();
      let laterFaults = 0;
      client.on('state', () => {
        laterFaults += 1;
        if (laterFaults > 1) throw new Error('later fault');
      });
      await stateWhere(client, (s) => s.reachable === true);
      assert.equal(badCalls, 1);
      assert.ok(laterFaults > 1);
      assert.ok(reported.length >= 2 && reported.every((e) => /render failed|later fault/.test(e.message)));
    } finally {
      client.close();
    }
  });

  test('after close() the state says closed and waiting actions reject', async () => {
    const client = new HelperClient({ baseUrl: helperUrl });
    const pending = client.action('ping');
    client.close();
    assert.equal(client.state.mode, 'closed');
    assert.equal((await rejection(pending)).kind, 'abort');
    assert.equal((await rejection(client.action('ping'))).kind, 'invalid');
  });

  test('HelperError is constructed as declared', () => {
    const err = new HelperError('http', 'answered 403', { status: 403, body: 'forbidden' });
    assert.deepEqual([err.name, err.kind, err.status, err.body, err.message], ['HelperError', 'http', 403, 'forbidden', 'answered 403']);
    assert.ok(err instanceof Error);
  });

  test('a base of another origin is refused in a page', () => {
    globalThis.location = new URL('http://127.0.0.1:5173/app/');
    try {
      assert.throws(() => new HelperClient({ baseUrl: 'http://127.0.0.1:9417' }), (e) => e instanceof HelperError && e.kind === 'invalid');
      const client = new HelperClient({ baseUrl: '/helper/' });
      assert.equal(client.base, 'http://127.0.0.1:5173/helper');
      client.close();
    } finally {
      delete globalThis.location;
    }
  });
});

// A WebSocket whose server side the test plays.
class ScriptedSocket {
  static last = null;
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.closed = false;
    ScriptedSocket.last = this;
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closed = true;
  }
  say(message) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  drop() {
    this.onclose?.({ code: 1006 });
  }
}

describe('over the socket', () => {
  const status = { plugin_alive: true, heartbeat_age_ms: 5, stale_threshold_ms: 3000 };
  before(() => {
    globalThis.WebSocket = ScriptedSocket;
  });
  after(() => {
    delete globalThis.WebSocket;
  });

  async function greeted(hello = {}) {
    const client = new HelperClient({ baseUrl: helperUrl });
    const ws = ScriptedSocket.last;
    assert.equal(ws.url, helperUrl.replace('http:', 'ws:') + '/socket');
    ws.say({ type: 'hello', run: '42-1', keepalive_ms: 10000, max_in_flight: 64, ...hello });
    ws.say({ type: 'status', status });
    assert.equal(client.state.mode, 'stream');
    return { client, ws };
  }

  test('replies settle their own action: answers, plain text, bytes, errors', async () => {
    const { client, ws } = await greeted();
    try {
      const actions = ['a', 'b', 'c', 'd', 'e'].map((t) => client.action(t, { n: 1 }));
      assert.deepEqual(ws.sent.map((m) => [m.type, m.query]), ['a', 'b', 'c', 'd', 'e'].map((t) => ['action', `type=${t}&n=1`]));
      const id = (i) => ws.sent[i].id;
      assert.equal(new Set(ws.sent.map((m) => m.id)).size, 5);
      ws.say({ type: 'reply', id: id(4), status: 504, body: { error: 'plugin did not respond', id: '9-1', elapsed_ms: 60001 } });
      ws.say({ type: 'reply', id: id(3), status: 200, server_roundtrip_ms: 4, plugin_base64: '/wBB' });
      ws.say({ type: 'reply', id: id(2), status: 200, server_roundtrip_ms: 4, plugin_text: 'done' });
      ws.say({ type: 'error', id: id(1), error: 'id too long' });
      ws.say({ type: 'reply', id: id(0), status: 200, server_roundtrip_ms: 7, plugin_response: { ok: 1 } });
      assert.deepEqual(await actions[0], { plugin_response: { ok: 1 }, server_roundtrip_ms: 7 });
      const errs = await Promise.all(actions.slice(1).map(rejection));
      assert.deepEqual(errs.map((e) => [e.kind, e.status, e.body]), [
        ['invalid', 0, null],
        ['reply', 200, 'done'],
        ['reply', 200, new Uint8Array([0xff, 0x00, 0x41])],
        ['http', 504, { error: 'plugin did not respond', id: '9-1', elapsed_ms: 60001 }],
      ]);
      assert.equal(client.focus(), true);
      assert.equal(ws.sent.at(-1).type, 'focus');
    } finally {
      client.close();
    }
  });

  test("beyond the helper's bound actions wait for a place", async () => {
    const { client, ws } = await greeted({ max_in_flight: 2 });
    try {
      const actions = [1, 2, 3].map((n) => client.action('t', { n }));
      assert.equal(ws.sent.length, 2);
      ws.say({ type: 'reply', id: ws.sent[0].id, status: 200, server_roundtrip_ms: 1, plugin_response: 1 });
      await actions[0];
      assert.deepEqual(ws.sent.map((m) => m.query), ['type=t&n=1', 'type=t&n=2', 'type=t&n=3']);
      client.close();
      for (const waiting of actions.slice(1)) assert.equal((await rejection(waiting)).kind, 'abort');
    } finally {
      client.close();
    }
  });

  test('a dropped socket fails what it carried, falls back to polling and comes back with the restart told', async () => {
    const { client, ws } = await greeted();
    try {
      const restarts = [];
      client.on('restart', (r) => restarts.push(r));
      const carried = client.action('t');
      ws.drop();
      const err = await rejection(carried);
      assert.equal(err.kind, 'network');
      assert.equal(client.state.mode, 'polling');
      // The first poll the real helper answers opens a new socket.
      await eventually('a new socket', () => ScriptedSocket.last !== ws);
      ScriptedSocket.last.say({ type: 'hello', run: '43-2', keepalive_ms: 10000, max_in_flight: 64 });
      ScriptedSocket.last.say({ type: 'status', status });
      assert.equal(client.state.mode, 'stream');
      assert.deepEqual(restarts, [{ previous: '42-1', current: '43-2' }]);
    } finally {
      client.close();
    }
  });

  test("silence for 2.5 times the helper's keep-alive period is a dead socket", async () => {
    const { client, ws } = await greeted({ keepalive_ms: 40 });
    try {
      const started = Date.now();
      ws.say({ type: 'keepalive' });
      await stateWhere(client, (s) => s.mode === 'polling');
      assert.ok(Date.now() - started >= 90, "not long before 100 ms");
      assert.equal(ws.closed, true);
    } finally {
      client.close();
    }
  });
});
