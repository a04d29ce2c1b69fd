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
  const listeners = new Map();
  const channels = new Map();
  // A reply is one tagged JSON text: "o" + the value, "b" + the URL of binary bytes, "e" + an error text.
  const settle = (reply) => {
    const text = String(reply);
    const rest = JSON.parse(text.slice(1));
    if (text[0] === 'o') return rest;
    if (text[0] === 'b')
      // Binary replies wait in the host until fetched through our scheme.
      return fetch(rest).then((r) =>
        r.ok ? r.arrayBuffer().then((b) => new Uint8Array(b)) : Promise.reject('HTTP ' + r.status),
      );
    return Promise.reject(rest);
  };
  const ipc = {
    invoke(cmd, args) {
      let sent;
      try {
        sent = handler.postMessage(JSON.stringify({ id: nextCall++, cmd, args: args === undefined ? {} : args }));
      } catch (e) {
        return Promise.reject(String(e));
      }
      // The handler answers through postMessage's own promise: no script is evaluated per reply.
      // Every failure, the fetch of binary bytes included, rejects with one text.
      return Promise.resolve(sent)
        .then(settle)
        .catch((e) => Promise.reject(typeof e === 'string' ? e : String(e && e.message ? e.message : e)));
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
