// Types of the helper's HTTP replies and of the browser client in
// helper-client.js. The guide for web UI authors is docs/webui.md.

/** The body of `GET /status`, and the data of every `status` event of `/events`. */
export interface HelperStatus {
  /** True exactly when `heartbeat_age_ms` is below `stale_threshold_ms`. */
  plugin_alive: boolean;
  /**
   * Age of the plugin's heartbeat when the reply was made, in ms; negative when
   * the plugin's clock is ahead; 0 with `plugin_alive` false when no heartbeat
   * could be read. Not pushed by `/events`: see {@link heartbeatAge}.
   */
  heartbeat_age_ms: number;
  /** Always 3000. */
  stale_threshold_ms: number;
  /** The plugin asks for the web UI to be closed. */
  close_requested: boolean;
  /** "unknown" until the plugin says otherwise. */
  prefetch_state: string;
  /** "" until the plugin says otherwise; "dark" and "light" are the usual values. */
  color_scheme: string;
  /** True until the plugin says otherwise. */
  show_metadata: boolean;
  /** 0 until the plugin says otherwise; changes when the plugin's settings do. */
  settings_generation: number;
}

/** The 200 reply of `/action`: the plugin's answer as it wrote it, and the time the helper waited. */
export interface ActionEnvelope<T = unknown> {
  plugin_response: T;
  /** Also sent as the header `X-Roundtrip-Ms`. */
  server_roundtrip_ms: number;
}

/** 400 from `/action` (sent as `text/plain`, parsed by the client all the same). */
export interface MissingTypeBody {
  error: 'missing type';
}

/** 504 from `/action`: no answer within 60 s, or the request file could not be written. */
export interface ActionTimeoutBody {
  error: 'plugin did not respond';
  /** The action id, digits and "-". */
  id: string;
  elapsed_ms: number;
}

/**
 * Plain-text bodies, without their final newline: 403 "forbidden: host not
 * allowed" or "forbidden: cross-site request", 404 "404 page not found", 503
 * "503 too many event streams (at most 64); retry shortly", 500 from
 * `/focus-lr` (`{"error":"marker write failed"}` or `{"error":"marker rename failed"}`, parsed).
 */
export type ErrorBody = MissingTypeBody | ActionTimeoutBody | { error: string } | string;

export type HelperErrorKind =
  /** The helper (or a proxy) answered with a status other than 200; see `status` and `body`. */
  | 'http'
  /** No reply at all: the helper is not running, or the connection broke. */
  | 'network'
  /** The caller's `signal` was aborted. The helper still waits for the plugin (up to 60 s). */
  | 'abort'
  /** `timeoutMs` passed without a reply. The helper still waits for the plugin. */
  | 'timeout'
  /** A 200 reply whose body is not JSON: the plugin wrote something other than one JSON value. `body` holds the text. */
  | 'reply'
  /** Bad arguments, found before anything was sent. */
  | 'invalid';

/** The one error type every request of the client rejects with. */
export class HelperError extends Error {
  readonly name: 'HelperError';
  readonly kind: HelperErrorKind;
  /** The HTTP status for `http` and `reply`, else 0. */
  readonly status: number;
  /** The reply body: parsed JSON where it is JSON, else its text; null when there was no reply. */
  readonly body: ErrorBody | null;
}

/**
 * How the state arrives: `connecting` until the first reading, `stream` while
 * the shared `/events` stream delivers, `polling` while `/status` is asked
 * once a second because the stream failed or went quiet.
 */
export type Mode = 'connecting' | 'stream' | 'polling';

/**
 * This tab's part: `leader` holds the stream (or polls) for every tab of the
 * origin, `follower` gets the leader's states, `solo` has a stream of its own
 * (the browser lacks Web Locks or BroadcastChannel, or `share: false`).
 */
export type Role = 'leader' | 'follower' | 'solo';

export interface LiveState {
  /** The last reading, null before the first. */
  readonly status: HelperStatus | null;
  readonly mode: Mode;
  /** False while polls fail (helper gone); null before the first answer. */
  readonly reachable: boolean | null;
  /** The helper run the stream comes from, "<process id>-<start time in Unix ms>"; null until a stream told. */
  readonly instance: string | null;
  /** `Date.now()` when `status` was read (in whichever tab read it). */
  readonly receivedAt: number;
  readonly role: Role;
}

export interface Restart {
  previous: string;
  current: string;
}

export interface HeartbeatAge {
  /** With `exact`, the age now; without it, an upper bound (the age is below it). */
  ms: number;
  /**
   * False while the stream reports a live plugin: the stream sends nothing
   * for its fresh heartbeats, so the age is only known to be below the
   * threshold.
   */
  exact: boolean;
}

export interface ClientOptions {
  /** Where the helper is; default the page's own origin. Tabs share one stream per base. */
  baseUrl?: string | URL;
  /** Share one stream among all tabs (default true, where the browser can). */
  share?: boolean;
  /** A stream without a message or keep-alive for this long is taken for dead (default 20000). */
  quietMs?: number;
}

/**
 * Parameters of an action. Rules:
 * - a name may appear once; `type`, `action`, `id` and `sent_at_ms` are
 *   reserved (the first is the action type, the others would replace fields
 *   of the request the plugin reads): both reject with kind `invalid`;
 * - a value that is a whole decimal number (optional sign, digits, within
 *   64 bits, leading zeros allowed: "0042" too) reaches the plugin as a JSON
 *   integer, everything else as a string: 1.5, "0x10", "1_000", true and ""
 *   are strings; a number beyond 64 bits stays a string of its digits;
 * - a bigint is sent as its digits; `undefined` leaves the parameter out;
 * - with URLSearchParams a repeated name rejects too: the helper would keep
 *   only the first value.
 */
export type ActionParams = Record<string, string | number | bigint | boolean | undefined> | URLSearchParams;

export interface ActionOptions {
  /** Stops waiting in the page (kind `abort`); the helper goes on waiting for the plugin. */
  signal?: AbortSignal;
  /** Stops waiting after this long (kind `timeout`); the helper itself answers 504 after 60 s. */
  timeoutMs?: number;
}

export interface Thumbnail {
  /** The file's name as the plugin wrote it. */
  name: string;
  /** Its path below /thumbs/, escaped, ready for `img.src`. */
  url: string;
}

export class HelperClient {
  constructor(options?: ClientOptions);
  readonly state: LiveState;
  /** `state` listeners are called at once with the current state, then on every change. */
  on(type: 'state', listener: (state: LiveState) => void): () => void;
  /** Called when a stream comes from another helper run than the one before. */
  on(type: 'restart', listener: (restart: Restart) => void): () => void;
  /** The heartbeat's age now, moving between readings; null without a heartbeat. */
  heartbeatAge(now?: number): HeartbeatAge | null;
  /**
   * Runs an action. Resolves with the helper's envelope around the plugin's
   * answer; rejects with {@link HelperError} (400, 403, 404, 504 and any other
   * status as `http`, no reply as `network`, `abort`, `timeout`, `reply`,
   * `invalid`).
   */
  action<T = unknown>(type: string, params?: ActionParams, options?: ActionOptions): Promise<ActionEnvelope<T>>;
  /** Asks the plugin to bring the application to the front (a beacon). False when the browser would not queue it. */
  focus(): boolean;
  /** The image files of /thumbs/, in name order; rejects with {@link HelperError}. */
  thumbnails(options?: { signal?: AbortSignal }): Promise<Thumbnail[]>;
  /** Ends this tab's part; a stream it held passes to another tab. */
  close(): void;
}

export function connect(options?: ClientOptions): HelperClient;

/** The age of `state`'s heartbeat at `now` (default `Date.now()`). */
export function heartbeatAge(state: LiveState, now?: number): HeartbeatAge | null;

/** The query string `action()` sends; throws {@link HelperError} of kind `invalid`. */
export function actionQuery(type: string, params?: ActionParams): string;

/** The image entries of a `/thumbs/` listing. */
export function parseThumbListing(html: string, listingUrl: string | URL): Thumbnail[];

export interface EventStreamMessage {
  event: string;
  data: string;
  /** The last `id:` of the stream so far: the helper instance for `/events`. */
  id: string;
}

/** A server-sent events parser that reports comments too. */
export class EventStreamParser {
  constructor(onMessage: (message: EventStreamMessage) => void, onComment?: (text: string) => void);
  push(text: string): void;
  readonly lastEventId: string;
  /** The helper's keep-alive spell from the stream's first message (keep-alive-ms:), 0 until then. */
  readonly keepAliveMs: number;
}
