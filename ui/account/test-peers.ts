// Test support: the peers of tools/peers in this process, a Node HTTPS client that trusts their CA, and
// a stand-in for the host's IPC whose loopback listener, credential store and opener really work.
import { createServer, request as httpRequest, type Server } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { createPinia, setActivePinia } from 'pinia';
import { browseSignIn, startPeers, type Peers } from '../../tools/peers/index.mjs';
import type { HostEvent, InjectedHostIpc } from '../src/host/ipc';
import { setDeployment } from './deployment';
import { setWebClient, type WebClient } from './web-client';

export function nodeClient(ca: string): WebClient {
  return (req) =>
    new Promise((resolve, reject) => {
      const u = new URL(req.url);
      const send = u.protocol === 'https:' ? httpsRequest : httpRequest;
      const r = send(u, { method: req.method ?? 'GET', headers: req.headers ?? {}, ca }, (res) => {
        const chunks: Buffer[] = [];
        res.on('data', (c: Buffer) => chunks.push(c));
        res.on('end', () => {
          const headers: [string, string][] = [];
          for (let i = 0; i + 1 < res.rawHeaders.length; i += 2)
            headers.push([res.rawHeaders[i] ?? '', res.rawHeaders[i + 1] ?? '']);
          resolve({ status: res.statusCode ?? 0, headers, body: new Uint8Array(Buffer.concat(chunks)) });
        });
        res.on('error', reject);
      });
      r.on('error', reject);
      if (req.body !== undefined) r.write(req.body);
      r.end();
    });
}

export interface FakeHost {
  ipc: InjectedHostIpc;
  store: Map<string, string>;
  opened: string[];
  calls: string[];
  /** What the "browser" does with an opened authorisation address. */
  onOpen: (url: string) => Promise<unknown>;
  emit(event: string, payload: unknown): void;
  close(): void;
}

/** The host's sign-in loopback as the host answers it: callback on code= or error=, anything else "OK". */
function loopback(port: number, emit: (event: string, payload: unknown) => void): Promise<Server> {
  const server = createServer((req, res) => {
    const target = req.url ?? '';
    const q = target.includes('?') ? target.slice(target.indexOf('?') + 1) : '';
    const callback = q.includes('code=') || q.includes('error=');
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end(callback ? '<h2>登录成功</h2>' : 'OK');
    if (callback) {
      server.close();
      emit('oauth-callback', q);
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

export function fakeHost(): FakeHost {
  const listeners = new Map<string, Set<(e: HostEvent) => void>>();
  const servers: Server[] = [];
  const host: FakeHost = {
    store: new Map(),
    opened: [],
    calls: [],
    onOpen: async () => undefined,
    emit(event, payload) {
      for (const l of listeners.get(event) ?? []) l({ event, payload });
    },
    close() {
      for (const s of servers) s.close();
    },
    ipc: {
      async invoke(cmd, args = {}) {
        host.calls.push(cmd);
        switch (cmd) {
          case 'oauth_start_loopback':
            servers.push(await loopback(args.port as number, host.emit));
            return null;
          case 'auth_store_get':
            return host.store.get(args.key as string) ?? null;
          case 'auth_store_set':
            host.store.set(args.key as string, args.value as string);
            return null;
          case 'auth_store_delete':
            host.store.delete(args.key as string);
            return null;
          case 'opener_open_url':
            host.opened.push(args.url as string);
            void host.onOpen(args.url as string);
            return null;
          default:
            throw new Error(`unknown command ${cmd}`);
        }
      },
      async listen(event, callback) {
        const set = listeners.get(event) ?? new Set<(e: HostEvent) => void>();
        listeners.set(event, set);
        set.add(callback);
        return () => set.delete(callback);
      },
      unlisten() {},
      async emit() {
        return null;
      },
      channel() {
        return { id: 1, close() {} };
      },
    },
  };
  return host;
}

/** A free port for this run's loopback (the fixed one may be held by a running app). */
export function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as { port: number };
      s.close(() => resolve(port));
    });
  });
}

export interface AccountWorld {
  peers: Peers;
  host: FakeHost;
  port: number;
  /** Approve in the "browser" on the next opened address. */
  approveNext(action?: 'approve' | 'deny' | 'tamper-state'): void;
  close(): Promise<void>;
}

/** Peers, the host stand-in installed as the page's host, a fresh Pinia, the deployment pointing at the peers. */
export async function accountWorld(): Promise<AccountWorld> {
  const port = await freePort();
  const peers = await startPeers({ redirectUris: [`http://127.0.0.1:${port}/callback`] });
  const host = fakeHost();
  (globalThis as { __VELTRIX_IPC__?: InjectedHostIpc }).__VELTRIX_IPC__ = host.ipc;
  setActivePinia(createPinia());
  setWebClient(nodeClient(peers.tls.ca));
  const d = peers.deployment({ loopbackPort: port });
  setDeployment({ identityBase: d.identityBase, supportBase: d.supportBase, clientId: d.clientId, loopbackPort: port });
  const world: AccountWorld = {
    peers,
    host,
    port,
    approveNext(action = 'approve') {
      host.onOpen = (url) => browseSignIn(url, { action, ca: peers.tls.ca });
    },
    async close() {
      host.close();
      delete (globalThis as { __VELTRIX_IPC__?: InjectedHostIpc }).__VELTRIX_IPC__;
      setWebClient(null);
      setDeployment(null);
      await peers.close();
    },
  };
  world.approveNext();
  return world;
}
