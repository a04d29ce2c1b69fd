import type { VeltrixBridge } from './types';

/** The device API functions the page calls; all reject with Error(message) on failure. */
export interface HidExportsApi {
  ListDevicesAsync(): Promise<string>;
  RequestDeviceAsync(filtersJson: string): Promise<string>;
  OpenSessionAsync(stableId: string): Promise<number>;
  CloseSessionAsync(handle: number): Promise<void>;

  PingKivoV3Async(handle: number): Promise<string>;
  PingKivoV2Async(handle: number): Promise<string>;
  PingKivoV2SeGen2Async(handle: number): Promise<string>;

  GetKivoV3ConfigAsync(handle: number): Promise<string>;
  GetKivoV2ConfigAsync(handle: number): Promise<string>;
  GetKivoV2SeGen2ConfigAsync(handle: number): Promise<string>;
  SaveKivoV3ConfigAsync(handle: number): Promise<void>;
  SaveKivoV2ConfigAsync(handle: number): Promise<void>;
  SaveKivoV2SeGen2ConfigAsync(handle: number): Promise<void>;
  ClearKivoV3ConfigAsync(handle: number): Promise<void>;
  ClearKivoV2ConfigAsync(handle: number): Promise<void>;
  ClearKivoV2SeGen2ConfigAsync(handle: number): Promise<void>;
  SetKivoV3ConfigAsync(handle: number, configJson: string): Promise<void>;
  SetKivoV2ConfigAsync(handle: number, configJson: string): Promise<void>;
  SetKivoV2SeGen2ConfigAsync(handle: number, configJson: string): Promise<void>;
  IsKivoV2ConfigSavedAsync(handle: number): Promise<boolean>;
  IsKivoV2SeGen2ConfigSavedAsync(handle: number): Promise<boolean>;
  RestoreKivoV2ConfigAsync(handle: number): Promise<void>;
  RestoreKivoV2SeGen2ConfigAsync(handle: number): Promise<void>;

  /** Debug snapshot as JSON ({hallKeys: [{pressPercentage 0..200, isPressed, …}], sideButtons?}); 0 ms = default limit. */
  GetKivoV3DebugAsync(handle: number, timeoutMs: number): Promise<string>;
  GetKivoV2DebugAsync(handle: number, timeoutMs: number): Promise<string>;
  GetKivoV2SeGen2DebugAsync(handle: number, timeoutMs: number): Promise<string>;

  /** Returns {index, instructions: [{op, arg1, arg2}]} as JSON text. */
  GetKivoV3MacroAsync(handle: number, index: number): Promise<string>;
  GetKivoV2MacroAsync(handle: number, index: number): Promise<string>;
  SetKivoV3MacroAsync(handle: number, index: number, instructionsJson: string): Promise<void>;
  SetKivoV2MacroAsync(handle: number, index: number, instructionsJson: string): Promise<void>;

  SetKivoV3ActiveProfileAsync(handle: number, profile: number): Promise<void>;
  SetKivoV2ActiveProfileAsync(handle: number, profile: number): Promise<void>;

  SetKivoV3DeviceEnabledAsync(handle: number, enabled: boolean): Promise<void>;
  SetKivoV2DeviceEnabledAsync(handle: number, enabled: boolean): Promise<void>;
  SetKivoV2SeGen2DeviceEnabledAsync(handle: number, enabled: boolean): Promise<void>;
  RebindKivoV3KeyboardAsync(handle: number): Promise<void>;
  RebindKivoV2KeyboardAsync(handle: number): Promise<void>;
  RebindKivoV2SeGen2KeyboardAsync(handle: number): Promise<void>;
}

/**
 * The operation names of HidExportsApi at run time. The record type makes the compiler hold it equal
 * to the interface; a test holds it against the names the built module exports.
 */
export const HID_OPERATION_NAMES = Object.keys({
  ListDevicesAsync: true,
  RequestDeviceAsync: true,
  OpenSessionAsync: true,
  CloseSessionAsync: true,
  PingKivoV3Async: true,
  PingKivoV2Async: true,
  PingKivoV2SeGen2Async: true,
  GetKivoV3ConfigAsync: true,
  GetKivoV2ConfigAsync: true,
  GetKivoV2SeGen2ConfigAsync: true,
  SaveKivoV3ConfigAsync: true,
  SaveKivoV2ConfigAsync: true,
  SaveKivoV2SeGen2ConfigAsync: true,
  ClearKivoV3ConfigAsync: true,
  ClearKivoV2ConfigAsync: true,
  ClearKivoV2SeGen2ConfigAsync: true,
  SetKivoV3ConfigAsync: true,
  SetKivoV2ConfigAsync: true,
  SetKivoV2SeGen2ConfigAsync: true,
  IsKivoV2ConfigSavedAsync: true,
  IsKivoV2SeGen2ConfigSavedAsync: true,
  RestoreKivoV2ConfigAsync: true,
  RestoreKivoV2SeGen2ConfigAsync: true,
  GetKivoV3DebugAsync: true,
  GetKivoV2DebugAsync: true,
  GetKivoV2SeGen2DebugAsync: true,
  GetKivoV3MacroAsync: true,
  GetKivoV2MacroAsync: true,
  SetKivoV3MacroAsync: true,
  SetKivoV2MacroAsync: true,
  SetKivoV3ActiveProfileAsync: true,
  SetKivoV2ActiveProfileAsync: true,
  SetKivoV3DeviceEnabledAsync: true,
  SetKivoV2DeviceEnabledAsync: true,
  SetKivoV2SeGen2DeviceEnabledAsync: true,
  RebindKivoV3KeyboardAsync: true,
  RebindKivoV2KeyboardAsync: true,
  RebindKivoV2SeGen2KeyboardAsync: true,
} satisfies Record<keyof HidExportsApi, true>) as (keyof HidExportsApi)[];

export interface RuntimeExportsApi {
  Ping(): string | Promise<string>;
}

/** What the loaded device layer offers the stores. */
export interface DeviceRuntime {
  HidExports: HidExportsApi;
  RuntimeExports: RuntimeExportsApi;
}

export type DeviceRuntimeLoader = (bridge: VeltrixBridge) => Promise<DeviceRuntime>;

// Until the WebAssembly build is bundled with the page there is nothing to load.
const bundledLoader: DeviceRuntimeLoader = () =>
  Promise.reject(new Error('device layer module is not bundled with this page'));

let loader: DeviceRuntimeLoader = bundledLoader;

export function setDeviceRuntimeLoader(next: DeviceRuntimeLoader): void {
  loader = next;
}

/** Sets the loader unless one was injected already (tests, the browser preview). */
export function setDefaultDeviceRuntimeLoader(next: DeviceRuntimeLoader): void {
  if (loader === bundledLoader) loader = next;
}

export function deviceRuntimeLoader(): DeviceRuntimeLoader {
  return loader;
}
