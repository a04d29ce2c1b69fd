// Types of the device layer's loader. Operation names are those of the
// device API; their argument and result shapes are documented there.

export interface VeltrixBridge {
  get_hid_devices(): Promise<string>;
  request_hid_device(filtersJson: string): Promise<string | null>;
  open_hid_session(stableId: string): Promise<number>;
  close_hid_session(handle: number): Promise<void>;
  write_hid_report(handle: number, base64Bytes: string): Promise<void>;
  register_global_read_handler(handler: (handle: number, base64Report: string) => void): void;
}

export type AsyncOperation = (...args: unknown[]) => Promise<unknown>;
export type SyncOperation = (...args: unknown[]) => unknown;
export type ExportGroup = Record<string, AsyncOperation | SyncOperation>;

export interface DeviceRuntimeExports {
  HidExports: ExportGroup;
  RuntimeExports: ExportGroup & { Ping(): string };
  groups: Record<string, ExportGroup>;
}

export interface LoadOptions {
  /** The module's bytes (Node, or a page that fetched them itself). */
  wasmBinary?: ArrayBuffer | Uint8Array;
  locateFile?: (path: string, prefix: string) => string;
}

export type ModuleFactory = (args: object) => Promise<unknown>;

export function loadDeviceRuntime(
  createModule: ModuleFactory,
  bridge: VeltrixBridge,
  options?: LoadOptions,
): Promise<DeviceRuntimeExports>;
