// Loads the device layer and exposes its operations as HidExports and
// RuntimeExports. `createModule` is the Emscripten factory of the build
// (veltrix-device.mjs); `bridge` is the page's "veltrix_bridge" object.
//
// Async operations return Promises that reject with Error(message text);
// synchronous ones return their value directly, also while async ones wait.

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function messageOf(error) {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export async function loadDeviceRuntime(createModule, bridge, options = {}) {
  const timers = new Map();
  const calls = new Map();
  let nextCallId = 1;
  let module = null;
  let drainQueued = false;

  const host = {
    setTimer(id, ms) {
      timers.set(
        id,
        setTimeout(() => {
          timers.delete(id);
          module._vx_timer_fired(id);
        }, ms),
      );
    },
    clearTimer(id) {
      clearTimeout(timers.get(id));
      timers.delete(id);
    },
    now: () => performance.now(),
    scheduleDrain() {
      if (drainQueued) return;
      drainQueued = true;
      queueMicrotask(() => {
        drainQueued = false;
        module._vx_drain();
      });
    },
    callDone(callId, replyText) {
      const pending = calls.get(callId);
      if (!pending) return;
      calls.delete(callId);
      const reply = JSON.parse(replyText);
      if ('err' in reply) pending.reject(new Error(reply.err));
      else pending.resolve(reply.ok);
    },
    bridgeCall(opId, fn, argsText) {
      // Settle on a later turn: the device layer is inside this call.
      Promise.resolve()
        .then(() => {
          const f = bridge[fn];
          if (typeof f !== 'function') throw new Error(`veltrix_bridge has no function ${fn}`);
          return f.apply(bridge, JSON.parse(argsText));
        })
        .then(
          (result) => settleBridge(opId, 1, result === undefined ? '' : JSON.stringify(result)),
          (error) => settleBridge(opId, 0, messageOf(error)),
        );
    },
  };

  function withStrings(strings, fn) {
    const ptrs = strings.map((s) => {
      const bytes = encoder.encode(s);
      const ptr = module._malloc(bytes.length + 1);
      module.HEAPU8.set(bytes, ptr);
      module.HEAPU8[ptr + bytes.length] = 0;
      return ptr;
    });
    try {
      return fn(...ptrs);
    } finally {
      ptrs.forEach((p) => module._free(p));
    }
  }

  function takeString(ptr) {
    const heap = module.HEAPU8;
    let end = ptr;
    while (heap[end] !== 0) end++;
    const text = decoder.decode(heap.subarray(ptr, end));
    module._vx_free(ptr);
    return text;
  }

  function settleBridge(opId, ok, text) {
    withStrings([text], (p) => module._vx_bridge_done(opId, ok, p));
  }

  function callAsync(name, args) {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      calls.set(id, { resolve, reject });
      withStrings([name, JSON.stringify(args)], (n, a) => module._vx_call_async(id, n, a));
    });
  }

  function callSync(name, args) {
    const reply = JSON.parse(withStrings([name, JSON.stringify(args)], (n, a) => takeString(module._vx_call_sync(n, a))));
    if ('err' in reply) throw new Error(reply.err);
    return reply.ok;
  }

  const moduleArgs = { veltrixHost: host };
  if (options.wasmBinary) moduleArgs.wasmBinary = options.wasmBinary;
  if (options.locateFile) moduleArgs.locateFile = options.locateFile;
  module = await createModule(moduleArgs);

  if (typeof bridge.register_global_read_handler === 'function') {
    bridge.register_global_read_handler((handle, base64) => {
      withStrings([String(base64)], (p) => module._vx_report_received(handle, p));
    });
  }

  const groups = {};
  for (const op of JSON.parse(takeString(module._vx_operations()))) {
    const group = (groups[op.group] ??= {});
    group[op.name] = op.sync ? (...args) => callSync(op.name, args) : (...args) => callAsync(op.name, args);
  }
  return { HidExports: groups.HidExports ?? {}, RuntimeExports: groups.RuntimeExports ?? {}, groups };
}
