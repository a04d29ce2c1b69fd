// The device layer built as WebAssembly (build/wasm/device/wasm), bundled
// with the page: the Emscripten factory, its .wasm and the loader beside it.
import createVeltrixDevice from '@device-module/veltrix-device.mjs';
import { loadDeviceRuntime } from '@device-module/device-runtime.mjs';
import wasmUrl from '@device-module/veltrix-device.wasm?url';
import type { DeviceRuntime, DeviceRuntimeLoader } from '../bridge/device-runtime';
import type { VeltrixBridge } from '../bridge/types';
import { withPromptTimers } from './prompt-timers';

/** Local-storage key that, set to "timeout", keeps the plain zero-delay timers (for comparing figures). */
export const ZERO_DELAY_KEY = 'veltrix:zero-delay';

function promptTimersWanted(): boolean {
  try {
    return localStorage.getItem(ZERO_DELAY_KEY) !== 'timeout';
  } catch {
    return true;
  }
}

export const loadBundledDeviceRuntime: DeviceRuntimeLoader = async (bridge: VeltrixBridge) => {
  const factory = withPromptTimers(createVeltrixDevice, promptTimersWanted());
  const runtime = await loadDeviceRuntime(factory, bridge, {
    locateFile: (path: string) => (path.endsWith('.wasm') ? wasmUrl : path),
  });
  return runtime as unknown as DeviceRuntime;
};
