import { describe, expect, it } from 'vitest';
import { isLoopbackSocketUrl, lockDown } from './sandbox';

/** A stand-in worker scope: routes on the prototype, as engines put them. */
function fakeScope() {
  const opened: string[] = [];
  const FakeSocket = function (url: string) {
    opened.push(url);
  };
  const proto = {
    postMessage: (m: unknown) => m,
    addEventListener: () => undefined,
    fetch: () => 'fetched',
    importScripts: () => undefined,
  };
  const scope = Object.create(proto) as Record<string, unknown>;
  scope.XMLHttpRequest = function () {};
  scope.WebSocket = FakeSocket;
  scope.indexedDB = {};
  return { scope, proto, opened };
}

describe('worker lock-down', () => {
  it('takes the routes away and keeps its own', () => {
    const { scope, proto, opened } = fakeScope();
    const routes = lockDown(scope as unknown as typeof globalThis);
    for (const name of ['fetch', 'importScripts', 'XMLHttpRequest', 'indexedDB', 'postMessage']) {
      expect(scope[name], name).toBeUndefined();
      expect(() => (scope[name] = 'back'), name).toThrow(TypeError);
    }
    expect((proto as Record<string, unknown>).fetch).toBeUndefined();
    expect(typeof routes.post).toBe('function');
    const Ws = scope.WebSocket as new (url: string) => unknown;
    expect(() => new Ws('ws://example.com/')).toThrow();
    new Ws('ws://127.0.0.1:3000/x');
    expect(opened).toEqual(['ws://127.0.0.1:3000/x']);
  });

  it.each([
    ['ws://127.0.0.1:1/', true],
    ['wss://localhost/', true],
    ['ws://[::1]:80/', true],
    ['ws://127.0.0.2/', false],
    ['ws://localhost.example.com/', false],
    ['http://127.0.0.1/', false],
    ['nonsense', false],
  ])('%s loopback: %s', (url, want) => {
    expect(isLoopbackSocketUrl(url)).toBe(want);
  });
});
