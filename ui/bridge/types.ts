// Shapes shared by the two HID bridges, the device runtime and the stores.

export interface HidDeviceRecord {
  vendorId: number;
  productId: number;
  productName: string;
  serialNumber: string;
  stableId: string;
  maxInputReportLength: number;
  maxOutputReportLength: number;
}

export type ReadHandler = (handle: number, base64Report: string) => void;
export type HostEventHandler = (handle: number, payload: string) => void;
export type DeviceChangeCallback = (deviceJson: string, added: boolean) => void;

/**
 * The "veltrix_bridge" module: the device layer imports the first six members, the page uses the
 * rest directly. Reports cross as base64 text; `write_hid_report` also accepts raw bytes.
 */
export interface VeltrixBridge {
  get_hid_devices(): Promise<string>;
  request_hid_device(filtersJson: string): Promise<string | null>;
  open_hid_session(stableId: string): Promise<number>;
  close_hid_session(handle: number): Promise<void>;
  write_hid_report(handle: number, bytes: Uint8Array | string): Promise<void>;
  register_global_read_handler(cb: ReadHandler): void;
  register_global_host_event_handler(cb: HostEventHandler): void;
  has_keyboard_collection(vendorId: number, productId: number): Promise<boolean>;
  start_hid_device_change_listener(cb: DeviceChangeCallback): void;
  stop_hid_device_change_listener(): void;
}

export type EventCallback = (payload: unknown) => void;

/** What the page needs of the host's injected IPC API. */
export interface HostIpc {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, cb: EventCallback): Promise<void> | void;
  unlisten(event: string, cb: EventCallback): Promise<void> | void;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
