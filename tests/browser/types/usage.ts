// A page written against the declarations, compiled with tsc --strict by
// types.test.mjs. Lines marked "@ts-expect-error" must stay errors.
import { HelperError, actionQuery, connect, guardClick, type LiveState } from '../../../client/helper-client.js';

interface ExportParams {
  page: number;
  note?: string;
  big: bigint;
}

const helper = connect();
const params: ExportParams = { page: 2, big: 1n };

async function run(): Promise<number> {
  const reply = await helper.action<{ files: string[] }>('export', params, { timeoutMs: 1000 });
  const inline = await helper.action('export', { page: 2, on: true });
  const query = await helper.action('export', new URLSearchParams('page=2'));
  // @ts-expect-error an object is no parameter value
  await helper.action('export', { nested: { a: 1 } });
  // @ts-expect-error nor is null
  await helper.action('export', { none: null });
  return reply.plugin_response.files.length + inline.server_roundtrip_ms + query.server_roundtrip_ms;
}

const off = helper.on('state', (state: LiveState) => {
  if (state.failure?.reason === 'refused') console.log(state.failure.status, state.failure.body);
  if (state.mode === 'closed') console.log('closed');
});
off();

const err = new HelperError('reply', "the plugin's answer is not one JSON value", { status: 200, body: new Uint8Array([1]) });
if (err.body instanceof Uint8Array) console.log(err.body.length);

document.querySelector('button')?.addEventListener('click', guardClick((e: MouseEvent) => e.clientX, { onIgnored: (_e, ms) => console.log(ms) }));
run().catch((e: unknown) => console.log(e instanceof HelperError ? e.kind : e));
// @ts-expect-error an interface's values are checked too
await helper.action('export', { ...params, when: new Date() } as ExportParams & { when: Date });
actionQuery('export', params);
