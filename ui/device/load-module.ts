// The device layer built as WebAssembly (build/wasm/device/wasm), bundled
// with the page: the Emscripten factory, its .wasm and the loader beside it.
import createVeltrixDevice from '@device-module/veltrix-device.mjs';
import { loadDeviceRuntime } from '@device-module/device-runtime.mjs';
import wasmUrl from '@device-module/veltrix-device.wasm?url';
import type { DeviceRuntime, DeviceRuntimeLoader } from '../bridge/device-runtime';
import type { VeltrixBridge } from '../bridge/types';
import { earlyWasmModule } from './early-compile';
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

type Factory = typeof createVeltrixDevice;
type InstantiateWasm = (
  imports: WebAssembly.Imports,
  done: (instance: WebAssembly.Instance, module: WebAssembly.Module) => void,
) => object;

/**
 * The factory instantiating an already compiled module (Emscripten's `instantiateWasm` hook);
 * `failed` rejects when that instantiation fails, which the factory itself would never report.
 */
export function withCompiledModule(factory: Factory, compiled: WebAssembly.Module) {
  let fail: (e: unknown) => void = () => undefined;
  const failed = new Promise<never>((_, reject) => (fail = reject));
  const instantiateWasm: InstantiateWasm = (imports, done) => {
    WebAssembly.instantiate(compiled, imports).then((instance) => done(instance, compiled), fail);
    return {};
  };
  const wrapped = ((args: object) => factory({ ...args, instantiateWasm } as never)) as Factory;
  return { factory: wrapped, failed };
}

export const loadBundledDeviceRuntime: DeviceRuntimeLoader = async (bridge: VeltrixBridge) => {
  // The compile started at page start (shell/boot.ts) when it worked; else the module's own fetch.
  const compiled = await earlyWasmModule()?.catch(() => null);
  const own = compiled ? withCompiledModule(createVeltrixDevice, compiled) : null;
  const factory = withPromptTimers(own?.factory ?? createVeltrixDevice, promptTimersWanted());
  const loading = loadDeviceRuntime(factory, bridge, {
    locateFile: (path: string) => (path.endsWith('.wasm') ? wasmUrl : path),
  });
  const runtime = await (own ? Promise.race([loading, own.failed]) : loading);
  return runtime as unknown as DeviceRuntime;
};
