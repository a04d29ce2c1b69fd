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
}

/** Events the host emits, with their payloads. */
export interface HostEvents {
  'close-requested': null;
  'window-resized': { width: number; height: number };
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
