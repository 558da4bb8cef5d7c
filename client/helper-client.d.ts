// Types of the helper's HTTP replies and of the browser client in
// helper-client.js. The guide for web UI authors is docs/webui.md.

/** The body of `GET /status`, the data of every `status` event of `/events`, and `status` of the socket's `status` message. */
export interface HelperStatus {
  /** True exactly when `heartbeat_age_ms` is below `stale_threshold_ms`. */
  plugin_alive: boolean;
  /**
   * Age of the plugin's heartbeat when the reply was made, in ms; negative when
   * the plugin's clock is ahead; 0 with `plugin_alive` false when no heartbeat
   * could be read. Not pushed by `/events` or the socket: see {@link heartbeatAge}.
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
 * allowed" or "forbidden: cross-site request", 404 "404 page not found", 500
 * from `/focus-lr` (`{"error":"marker write failed"}` or `{"error":"marker rename failed"}`, parsed),
 * 429 over the socket (`{"error":"too many actions in flight on this socket (at most 64)"}`;
 * not seen in practice: the client holds back actions beyond the bound the socket's hello gives),
 * 503 from `/action` and over the socket while the helper has its most actions waiting for the plugin
 * (`{"error":"too many actions waiting for the plugin (at most 256)"}`, parsed),
 * and whatever a proxy in front of the helper answers (Vite: 502 with an empty body).
 */
export type ErrorBody = MissingTypeBody | ActionTimeoutBody | { error: string } | string;

export type HelperErrorKind =
  /** The helper (or a proxy) answered with a status other than 200; see `status` and `body`. */
  | 'http'
  /**
   * No reply at all: the helper is not running, the connection broke, or the
   * socket that carried the action closed before its answer (the plugin may
   * still run it).
   */
  | 'network'
  /**
   * The caller's `signal` was aborted, or the client was closed. An action
   * already sent goes on: the helper waits up to 60 s for the plugin.
   */
  | 'abort'
  /** `timeoutMs` passed without a reply. An action already sent goes on in the helper. */
  | 'timeout'
  /**
   * The plugin answered with something other than one JSON value. `status`
   * is 200 and `body` holds the plugin's own bytes: a string where they are
   * UTF-8, else a `Uint8Array`.
   */
  | 'reply'
  /** Bad arguments (or a closed client), found before anything was sent; or a message the helper could not take. */
  | 'invalid';

export interface HelperErrorOptions {
  status?: number;
  body?: ErrorBody | Uint8Array | null;
  cause?: unknown;
}

/** The one error type every request of the client rejects with. */
export class HelperError extends Error {
  constructor(kind: HelperErrorKind, message: string, options?: HelperErrorOptions);
  readonly name: 'HelperError';
  readonly kind: HelperErrorKind;
  /** The HTTP status for `http` (as `/action` would have given it, also over the socket), 200 for `reply`, else 0. */
  readonly status: number;
  /**
   * For `http`: the reply body, parsed JSON where it is JSON, else its text.
   * For `reply`: the plugin's bytes (text where UTF-8, else the bytes). Else null.
   */
  readonly body: ErrorBody | Uint8Array | null;
}

/**
 * How the state arrives: `connecting` until the socket's first status (or
 * its failure), `stream` while this tab's socket on `/socket` delivers,
 * `polling` while `/status` is asked once a second because the socket could
 * not be opened or dropped, `closed` after {@link HelperClient.close}.
 */
export type Mode = 'connecting' | 'stream' | 'polling' | 'closed';

/** Why the helper is not usable, while `reachable` is false. */
export type Failure =
  /** No answer at all: the helper is not running (or not on this port). */
  | { reason: 'gone'; status: 0; body: null }
  /**
   * Answered with a 4xx: the helper refused the page, e.g. 403 "forbidden:
   * host not allowed" for a page opened under a name other than 127.0.0.1
   * or localhost; 404 when the server is not the helper.
   */
  | { reason: 'refused'; status: number; body: ErrorBody }
  /**
   * Something in the helper's place answered: a 5xx such as a dev server's
   * 502 when its proxy cannot reach the helper, or a reply that is not the
   * helper's status (a dev server whose proxy does not forward /status).
   */
  | { reason: 'proxy'; status: number; body: ErrorBody };

export interface LiveState {
  /** The last reading, null before the first. */
  readonly status: HelperStatus | null;
  readonly mode: Mode;
  /** False while polls fail (see `failure`); null before the first answer. */
  readonly reachable: boolean | null;
  /** Why the last poll found no helper; null while it is usable. */
  readonly failure: Failure | null;
  /** The helper run the socket comes from, "<process id>-<start time in Unix ms>"; null until a socket told. */
  readonly instance: string | null;
  /** `Date.now()` when `status` was read. */
  readonly receivedAt: number;
}

export interface Restart {
  previous: string;
  current: string;
}

export interface HeartbeatAge {
  /** With `exact`, the age now; without it, an upper bound (the age is below it). */
  ms: number;
  /**
   * False while the socket reports a live plugin: it sends nothing
   * for its fresh heartbeats, so the age is only known to be below the
   * threshold.
   */
  exact: boolean;
}

export interface ClientOptions {
  /**
   * Where the helper's paths are, default the page's own origin. Only a URL
   * of the page's own origin is taken (a path prefix such as "/helper/" is
   * fine); another origin throws {@link HelperError} of kind `invalid`, since
   * the helper answers only pages of its own origin. Outside a page (node),
   * any absolute URL.
   */
  baseUrl?: string | URL;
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
export type ActionParamValue = string | number | bigint | boolean | undefined;
/**
 * An object of such values; any object type will do, an `interface` too
 * (a mapped type, not a `Record`, so that TypeScript does not ask it for an
 * index signature).
 */
export type ActionParams = Record<string, ActionParamValue> | URLSearchParams;

/**
 * The check of an object's values for `action()` and `actionQuery()`: any
 * object type whose every value is an {@link ActionParamValue}, an
 * `interface` too (TypeScript gives an interface no index signature, so a
 * `Record` would refuse it). The values are checked where `params`' type is
 * inferred, i.e. when no type argument is given; with `action<Reply>()` they
 * are checked at run time only (kind `invalid`).
 */
export type ParamValuesOf<P> = { [K in keyof P]: ActionParamValue };

export interface ActionOptions {
  /**
   * Stops waiting in the page (kind `abort`); an action not sent yet (waiting
   * for a place) is never sent, one sent goes on in the helper.
   */
  signal?: AbortSignal;
  /** Stops waiting after this long (kind `timeout`), as `signal` does; the helper itself answers 504 after 60 s. */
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
  /**
   * `state` listeners are called at once with the current state, then on
   * every change. A listener that throws is reported (`reportError`) and
   * never stops the others; one that throws on that first call is not
   * subscribed. The returned function unsubscribes.
   */
  on(type: 'state', listener: (state: LiveState) => void): () => void;
  /** Called when a socket comes from another helper run than the one before. */
  on(type: 'restart', listener: (restart: Restart) => void): () => void;
  /** The heartbeat's age now, moving between readings; null without a heartbeat. */
  heartbeatAge(now?: number): HeartbeatAge | null;
  /**
   * Runs an action. Resolves with the helper's envelope around the plugin's
   * answer; rejects with {@link HelperError} (400, 403, 404, 504 and any other
   * status as `http`, no reply as `network`, `abort`, `timeout`, `reply`,
   * `invalid`).
   */
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  action<T = unknown, P extends ParamValuesOf<P> = any>(
    type: string,
    params?: P | URLSearchParams,
    options?: ActionOptions,
  ): Promise<ActionEnvelope<T>>;
  /**
   * Asks the plugin to bring the application to the front: a message on the
   * socket, or a beacon to `/focus-lr` while there is none. False when the
   * browser would not queue the beacon.
   */
  focus(): boolean;
  /** The image files of /thumbs/, in name order; rejects with {@link HelperError}. */
  thumbnails(options?: { signal?: AbortSignal }): Promise<Thumbnail[]>;
  /** Closes the socket and stops polling; actions still waiting reject with kind `abort`; the state's mode becomes `closed`. */
  close(): void;
}

export function connect(options?: ClientOptions): HelperClient;

/** The age of `state`'s heartbeat at `now` (default `Date.now()`). */
export function heartbeatAge(state: LiveState, now?: number): HeartbeatAge | null;

/** The query string `action()` sends; throws {@link HelperError} of kind `invalid`. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function actionQuery<P extends ParamValuesOf<P> = any>(type: string, params?: P | URLSearchParams): string;

/** The image entries of a `/thumbs/` listing. */
export function parseThumbListing(html: string, listingUrl: string | URL): Thumbnail[];

/**
 * Wraps a listener of a control that acts (an action, the focus request) so
 * that a click less than `delayMs` (default 500) after the page became
 * visible or got the focus is ignored (its default prevented, `onIgnored`
 * told): another site cannot then make the second click of a double-click
 * land on this page by bringing it to the front between the two.
 */
export function guardClick<E extends Event>(
  listener: (event: E) => unknown,
  options?: { delayMs?: number; onIgnored?: (event: E, msSinceShown: number) => void },
): (event: E) => unknown;
