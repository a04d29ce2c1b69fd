// Typed access to the IPC API that the native host injects into its page as
// window.__VELTRIX_IPC__ (documented in src/webview/README.md). Outside the
// host (a plain browser) `hostIpc()` is null.

/** One event as delivered to a listener. */
export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

/** A progress channel created by the page and passed as a command argument. */
export interface HostChannel {
  readonly id: number;
  close(): void;
}

/** The injected object, exactly as the host defines it. */
export interface InjectedHostIpc {
  /** Resolves with the JSON reply, or a Uint8Array for binary replies; rejects with one error string. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves with the function that removes this listener. */
  listen(event: string, callback: (e: HostEvent) => void): Promise<() => void>;
  unlisten(event: string, listenerId: number): void;
  /** Sends an event to every listener of the application (this page included). */
  emit(event: string, payload?: unknown): Promise<unknown>;
  /** Creates a channel; pass `channel.id` as the command's channel argument. */
  channel(onMessage: (message: unknown) => void): HostChannel;
}

/** A message on install_update's progress channel; total is 0 when the server declares no length. */
export interface UpdateProgress {
  downloaded: number;
  total: number;
}

/** The program's own commands with their arguments and replies. */
export interface HidDeviceRecord {
  vendorId: number;
  productId: number;
  productName: string;
  serialNumber: string;
  stableId: string;
  maxInputReportLength: number;
  maxOutputReportLength: number;
}

/** audio_capture_read: 64 bands (lowest first) and 128 wave points (oldest first), 0..255, silence 128. */
export interface AudioFrame {
  spectrum: number[];
  wave: number[];
}

/** get_system_stats; numbers single precision, null where the platform has no figure. */
export interface SystemStats {
  cpu: number | null;
  memUsed: number;
  memTotal: number;
  netUp: number;
  netDown: number;
  diskUsed: number;
  diskTotal: number;
  swapUsed: number;
  swapTotal: number;
  uptime: number;
  cpuFreq: number;
  cpuTemp: number | null;
  gpuUsage: null;
  gpuTemp: null;
  gpuMemUsed: number | null;
  gpuMemTotal: number | null;
  gpuClock: number | null;
  gpuName: string | null;
  memFreq: number | null;
  gpuPower: number | null;
  gpuFan: number | null;
  perCpu: (number | null)[];
}

export interface NowPlaying {
  title: string;
  artist: string;
  playing: boolean;
}

export interface CaptureMonitor {
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface HostCommands {
  hid_list_devices: { args: Record<string, never>; reply: HidDeviceRecord[] };
  hid_request_device: { args: { filtersJson: string }; reply: HidDeviceRecord | null };
  hid_has_keyboard_collection: { args: { vendorId: number; productId: number }; reply: boolean };
  hid_open_session: { args: { stableId: string }; reply: number };
  hid_start_input_listener: { args: { sessionHandle: number }; reply: null };
  hid_stop_input_listener: { args: { sessionHandle: number }; reply: null };
  hid_write_report: { args: { sessionHandle: number; base64Bytes: string }; reply: null };
  hid_close_session: { args: { sessionHandle: number }; reply: null };
  hid_open_stream_session: { args: { stableId: string }; reply: number };
  hid_stream_write_packets: { args: { sessionHandle: number; base64Bytes: string; packetSize: number }; reply: null };
  hid_stream_write_paced: {
    args: { sessionHandle: number; base64Bytes: string; headSize: number; packetSize: number; spacingUs: number };
    reply: null;
  };
  audio_list_output_devices: { args: Record<string, never>; reply: string[] };
  audio_capture_start: { args: { deviceName: string | null }; reply: null };
  audio_capture_stop: { args: Record<string, never>; reply: null };
  audio_capture_read: { args: Record<string, never>; reply: AudioFrame };
  get_system_stats: { args: Record<string, never>; reply: SystemStats };
  get_now_playing: { args: Record<string, never>; reply: NowPlaying | null };
  capture_list_monitors: { args: Record<string, never>; reply: CaptureMonitor[] };
  /** Binary reply (284 × 76 RGBA): call through invokeBytes. */
  capture_region: { args: { x: number; y: number; w: number; h: number }; reply: Uint8Array };
  pick_media_file: { args: Record<string, never>; reply: string | null };
  /** Binary reply: call through invokeBytes. */
  read_file_bytes: { args: { path: string }; reply: Uint8Array };
  quit_app: { args: Record<string, never>; reply: never };
  app_version: { args: Record<string, never>; reply: string };
  app_name: { args: Record<string, never>; reply: string };
  app_identifier: { args: Record<string, never>; reply: string };
  autostart_enable: { args: Record<string, never>; reply: null };
  autostart_disable: { args: Record<string, never>; reply: null };
  autostart_is_enabled: { args: Record<string, never>; reply: boolean };
  opener_open_url: { args: { url: string }; reply: null };
  opener_reveal_item_in_dir: { args: { path: string }; reply: null };
  http_fetch: {
    args: { url: string; method?: string; headers?: Record<string, string>; body?: string | null };
    reply: { status: number; url: string; headers: [string, string][]; body: string };
  };
  window_minimize: { args: Record<string, never>; reply: null };
  window_toggle_maximize: { args: Record<string, never>; reply: null };
  window_hide: { args: Record<string, never>; reply: null };
  window_show: { args: Record<string, never>; reply: null };
  window_close: { args: Record<string, never>; reply: null };
  window_start_dragging: { args: Record<string, never>; reply: null };
  window_is_maximized: { args: Record<string, never>; reply: boolean };
  window_is_visible: { args: Record<string, never>; reply: boolean };
  window_inner_size: { args: Record<string, never>; reply: { width: number; height: number } };
  /** Game-state receiver on 127.0.0.1:port; the same port again changes nothing. Rejects with the bind error. */
  gsi_start: { args: { port: number }; reply: null };
  gsi_stop: { args: Record<string, never>; reply: null };
  /** Analog-key bridge (WebSocket) on 127.0.0.1:port. Rejects with the bind error. */
  adc_bridge_start: { args: { port: number }; reply: null };
  /** Closes the listener only; connected clients are still served. */
  adc_bridge_stop: { args: Record<string, never>; reply: null };
  adc_bridge_status: { args: Record<string, never>; reply: { running: boolean; port: number; clients: number } };
  /** The answer (JSON text) to request `id`; unknown or expired ids are ignored. */
  adc_bridge_respond: { args: { id: number; json: string }; reply: null };
  /** One-shot listener for the sign-in redirect; resolves once bound, rejects with the bind error text. */
  oauth_start_loopback: { args: { port: number }; reply: null };
  /** Kept in the Secret Service when one answers, else in auth.json (0600). */
  auth_store_get: { args: { key: string }; reply: string | null };
  auth_store_set: { args: { key: string; value: string }; reply: null };
  auth_store_delete: { args: { key: string }; reply: null };
  /** Downloads, checks the SHA-256, opens the package; resolves with its path. Progress on `onProgress`. */
  install_update: { args: { url: string; sha256: string; onProgress: number }; reply: string };
  /** Ends a running install_update (it fails with the cancel text); nothing running: no effect. */
  install_update_cancel: { args: Record<string, never>; reply: null };
  /** Where the maker's services are for this installation (built in, or --deployment=FILE). */
  app_deployment: { args: Record<string, never>; reply: AppDeployment };
}

/** app_deployment: the service addresses and client id the page signs in and checks updates with. */
export interface AppDeployment {
  identityBase: string;
  supportBase: string;
  clientId: string;
  loopbackPort: number;
  /** The package type this installation came from ("deb", "rpm", "appimage"), or null. */
  packageKind: string | null;
}

/** Events the host emits, with their payloads. */
export interface HostEvents {
  'close-requested': null;
  'window-resized': { width: number; height: number };
  /** A game's posted state: the body's JSON value, unchanged. */
  'gsi-update': unknown;
  /** A bridge client's message (binary ones as ""); answer with adc_bridge_respond within 500 ms. */
  'adc-bridge-request': { id: number; msg: string };
  /** The redirect's raw query (not decoded), carrying code= or error=. */
  'oauth-callback': string;
  /** No redirect within 300 s; the listener is gone. */
  'oauth-callback-timeout': null;
  [perSession: `hid-input:${number}`]: string;
  [perSessionHost: `hid-host-event:${number}`]: string;
}

/** Rejections arrive as one string; this turns them into Error objects. */
export class HostError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'HostError';
  }
}

export interface TypedHostIpc {
  readonly raw: InjectedHostIpc;
  invoke<K extends keyof HostCommands>(cmd: K, args: HostCommands[K]['args']): Promise<HostCommands[K]['reply']>;
  /** Any command by name (those of other modules, or not yet typed here). */
  invokeUntyped<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Binary replies (read_file_bytes, capture_region). */
  invokeBytes(cmd: string, args?: Record<string, unknown>): Promise<Uint8Array>;
  listen<K extends keyof HostEvents & string>(
    event: K,
    callback: (payload: HostEvents[K]) => void,
  ): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  channel<T = unknown>(onMessage: (message: T) => void): HostChannel;
}

function asError(e: unknown): Error {
  if (e instanceof Error) return e;
  return new HostError(typeof e === 'string' ? e : JSON.stringify(e));
}

export function wrapHostIpc(raw: InjectedHostIpc): TypedHostIpc {
  const invokeUntyped = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    try {
      return (await raw.invoke(cmd, args)) as T;
    } catch (e) {
      throw asError(e);
    }
  };
  return {
    raw,
    invoke: (cmd, args) => invokeUntyped(cmd, args as Record<string, unknown>),
    invokeUntyped,
    async invokeBytes(cmd, args) {
      const reply = await invokeUntyped<unknown>(cmd, args);
      if (reply instanceof Uint8Array) return reply;
      if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
      throw new HostError(`${cmd} did not answer with bytes`);
    },
    listen: (event, callback) => raw.listen(event, (e) => callback(e.payload as never)),
    async emit(event, payload) {
      await invokeUntyped('event_emit', { event, payload: payload === undefined ? null : payload });
    },
    channel: (onMessage) => raw.channel(onMessage as (m: unknown) => void),
  };
}

/** The host's API when the page runs inside the native host, else null. */
export function hostIpc(): TypedHostIpc | null {
  const raw = (globalThis as { __VELTRIX_IPC__?: InjectedHostIpc }).__VELTRIX_IPC__;
  return raw && typeof raw.invoke === 'function' ? wrapHostIpc(raw) : null;
}
