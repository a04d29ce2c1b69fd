// Takes the network, storage, messaging and nested-worker routes away from a worker's global scope
// before user code runs in it. WebSocket stays, to loopback addresses only, for local integrations.
import { STRIPPED_GLOBALS } from './protocol';

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);

export function isLoopbackSocketUrl(url: string): boolean {
  try {
    const u = new URL(url);
    return (u.protocol === 'ws:' || u.protocol === 'wss:') && LOOPBACK.has(u.hostname);
  } catch {
    return false;
  }
}

// Event methods live on EventTarget.prototype, which sockets share: those are only shadowed.
const SHARED = new Set(['addEventListener', 'removeEventListener', 'dispatchEvent']);

/** Deletes `name` from the global object and the prototypes it inherits it from. */
function remove(global: object, name: string): void {
  for (let o: object | null = global; o && o !== Object.prototype; o = Object.getPrototypeOf(o) as object | null) {
    if (SHARED.has(name) && o !== global) break;
    if (Object.prototype.hasOwnProperty.call(o, name)) {
      try {
        Reflect.deleteProperty(o, name);
      } catch {
        // non-configurable: shadowed by `strip`
      }
    }
  }
}

/** Removes `name` for good: deleted, then shadowed by a fixed undefined. */
function strip(global: object, name: string): void {
  remove(global, name);
  try {
    Object.defineProperty(global, name, { value: undefined, writable: false, configurable: false, enumerable: false });
  } catch {
    // already gone for good
  }
}

export interface SandboxRoutes {
  post: (message: unknown, transfer?: Transferable[]) => void;
  listen: (handler: (e: MessageEvent) => void) => void;
}

/** Keeps the worker's own message routes, then strips the scope; call once, first thing. */
export function lockDown(global: typeof globalThis): SandboxRoutes {
  const g = global as unknown as {
    postMessage: (m: unknown, t?: Transferable[]) => void;
    addEventListener: (type: string, h: (e: MessageEvent) => void) => void;
    WebSocket?: typeof WebSocket;
  };
  const post = g.postMessage.bind(global);
  const add = g.addEventListener.bind(global);
  const routes: SandboxRoutes = {
    post: (m, t) => post(m, t ?? []),
    listen: (h) => add('message', h),
  };
  const Ws = g.WebSocket;
  for (const name of STRIPPED_GLOBALS) strip(global, name);
  remove(global, 'WebSocket');
  if (Ws) {
    const Loopback = function (this: unknown, url: string | URL, protocols?: string | string[]) {
      const text = String(url);
      if (!isLoopbackSocketUrl(text)) throw new DOMException('only loopback sockets are allowed', 'SecurityError');
      return new Ws(text, protocols);
    } as unknown as typeof WebSocket;
    try {
      Object.defineProperty(global, 'WebSocket', { value: Loopback, writable: false, configurable: false });
    } catch {
      strip(global, 'WebSocket');
    }
  } else {
    strip(global, 'WebSocket');
  }
  return routes;
}
