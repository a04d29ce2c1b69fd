#include "veltrix/webview/bridge_script.hpp"

namespace veltrix::webview {

// Injected at document start into the top frame of our own pages only.
const char* const kBridgeScript = R"JS((() => {
  if (window.__VELTRIX_IPC__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrix;
  if (!handler) return;
  let nextCall = 1;
  let nextListener = 1;
  let nextChannel = 1;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  const ipc = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify({ id, cmd, args: args === undefined ? {} : args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, callback) {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return Promise.resolve(() => ipc.unlisten(event, id));
    },
    unlisten(event, id) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      forEvent.delete(id);
      if (forEvent.size === 0) listeners.delete(event);
    },
    emit(event, payload) {
      return ipc.invoke('event_emit', { event, payload: payload === undefined ? null : payload });
    },
    channel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return { id, close: () => channels.delete(id) };
    },
    __reply(id, kind, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (kind === 'ok') call.resolve(value);
      else if (kind === 'bytesAt')
        // Binary replies wait in the host until fetched through our scheme.
        fetch(value)
          .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error('HTTP ' + r.status))))
          .then((b) => call.resolve(new Uint8Array(b)), (e) => call.reject(String(e && e.message ? e.message : e)));
      else call.reject(value);
    },
    __event(event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const callback of Array.from(forEvent.values())) {
        try {
          callback({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    __channel(id, message) {
      const callback = channels.get(id);
      if (callback) callback(message);
    },
  };
  Object.defineProperty(window, '__VELTRIX_IPC__', { value: Object.freeze(ipc), writable: false, configurable: false });
})();
)JS";

}  // namespace veltrix::webview
