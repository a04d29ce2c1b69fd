// The device layer's WebAssembly, fetched and compiled from the page's first script: the engine
// compiles on its own threads while the rest of the page is still being parsed, so the runtime is
// ready sooner after start.
import wasmUrl from '@device-module/veltrix-device.wasm?url';

let compiled: Promise<WebAssembly.Module> | null = null;

function compile(url: string): Promise<WebAssembly.Module> {
  const fetched = fetch(url);
  if (typeof WebAssembly.compileStreaming === 'function') return WebAssembly.compileStreaming(fetched);
  return fetched.then((r) => r.arrayBuffer()).then((b) => WebAssembly.compile(b));
}

/** Starts the compile once; later calls return the same promise. */
export function startWasmCompile(url: string = wasmUrl): Promise<WebAssembly.Module> {
  if (!compiled) {
    compiled = compile(url);
    // Whoever uses it handles a failure; an early start alone must not report one.
    compiled.catch(() => undefined);
  }
  return compiled;
}

/** The compile started at page start, or null when none was. */
export function earlyWasmModule(): Promise<WebAssembly.Module> | null {
  return compiled;
}

/** For tests: forget the started compile. */
export function resetEarlyWasmCompile(): void {
  compiled = null;
}
