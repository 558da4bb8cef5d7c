// The client module's requests and parsers, in node: actions against the
// helper run.sh started (HELPER_URL) and against a scripted server for the
// error replies; the query builder and the event stream parser on tables.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { EventStreamParser, HelperClient, HelperError, actionQuery } from '../../client/helper-client.js';
import { env, freePort } from './processes.mjs';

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

describe('event stream parser', () => {
  test('messages, comments and the id, however the text is cut', () => {
    const text = 'retry: 1000\r\nevent: status\r\ndata: {"a":1}\r\nkeep-alive-ms: 15000\r\nid: 42-7\r\n\r\n: keep-alive\n\ndata: x\ndata:y\n\nevent: status\ndata\nkeep-alive-ms: soon\n\nid\nevent: other\n\n';
    const expected = [
      { event: 'status', data: '{"a":1}', id: '42-7' },
      { event: 'message', data: 'x\ny', id: '42-7' },
      { event: 'status', data: '', id: '42-7' },
    ];
    // Every cut point, CR and LF of one line ending split apart included.
    for (let cut = 0; cut <= text.length; cut += 1) {
      const messages = [];
      const comments = [];
      const parser = new EventStreamParser((m) => messages.push(m), (c) => comments.push(c));
      parser.push(text.slice(0, cut));
      parser.push(text.slice(cut));
      assert.deepEqual(messages, expected, `cut at ${cut}`);
      assert.deepEqual(comments, ['keep-alive']);
      // An empty id clears it; a message without data is not dispatched.
      assert.equal(parser.lastEventId, '');
      // The keep-alive spell stays, and only digits count.
      assert.equal(parser.keepAliveMs, 15000);
    }
  });
});

describe('actions', () => {
  let scripted;
  let scriptedUrl;
  const replies = new Map([
    ['/action?type=bad', [400, 'text/plain; charset=utf-8', '{"error":"missing type"}\n']],
    ['/action?type=host', [403, 'text/plain; charset=utf-8', 'forbidden: host not allowed\n']],
    ['/action?type=gone', [404, 'text/plain; charset=utf-8', '404 page not found\n']],
    ['/action?type=late', [504, 'application/json', '{"error":"plugin did not respond","id":"17-1","elapsed_ms":60003}']],
    ['/action?type=word', [200, 'application/json', '{"plugin_response":hello,"server_roundtrip_ms":3}']],
  ]);

  before(async () => {
    scripted = createServer((req, res) => {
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
    const client = new HelperClient({ baseUrl: helperUrl, share: false });
    try {
      const reply = await client.action('ping', { page: 2, note: 'a&b c', plus: '+5' });
      assert.equal(reply.plugin_response.ok, true);
      assert.deepEqual(
        [reply.plugin_response.echo.action, reply.plugin_response.echo.page, reply.plugin_response.echo.note, reply.plugin_response.echo.plus],
        ['ping', 2, 'a&b c', 5],
      );
      assert.equal(typeof reply.server_roundtrip_ms, 'number');
    } finally {
      client.close();
    }
  });

  test('every failure rejects with one error type carrying status and body', async () => {
    const client = new HelperClient({ baseUrl: scriptedUrl, share: false });
    try {
      const cases = [
        ['bad', 'http', 400, { error: 'missing type' }],
        ['host', 'http', 403, 'forbidden: host not allowed'],
        ['gone', 'http', 404, '404 page not found'],
        ['late', 'http', 504, { error: 'plugin did not respond', id: '17-1', elapsed_ms: 60003 }],
        ['word', 'reply', 200, '{"plugin_response":hello,"server_roundtrip_ms":3}'],
      ];
      for (const [type, kind, status, body] of cases) {
        const err = await rejection(client.action(type));
        assert.deepEqual([err.kind, err.status, err.body], [kind, status, body], type);
      }

      const timedOut = await rejection(client.action('slow', {}, { timeoutMs: 200 }));
      assert.deepEqual([timedOut.kind, timedOut.status, timedOut.body], ['timeout', 0, null]);

      const stop = new AbortController();
      const waiting = client.action('slow', {}, { signal: stop.signal, timeoutMs: 60000 });
      setTimeout(() => stop.abort(), 100);
      const aborted = await rejection(waiting);
      assert.equal(aborted.kind, 'abort');
    } finally {
      client.close();
    }
  });

  test('no helper at all is a network failure', async () => {
    const client = new HelperClient({ baseUrl: `http://127.0.0.1:${await freePort()}`, share: false });
    try {
      const err = await rejection(client.action('ping'));
      assert.deepEqual([err.kind, err.status, err.body], ['network', 0, null]);
    } finally {
      client.close();
    }
  });
});
