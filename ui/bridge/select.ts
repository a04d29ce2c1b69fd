import { createDesktopBridge } from './desktop-bridge';
import { errorText, type EventCallback, type HostIpc, type VeltrixBridge } from './types';
import { createWebHidBridge } from './webhid-bridge';
import type { HidLike } from './webhid-types';

export type BridgeKind = 'desktop' | 'webhid' | 'none';

export interface BridgeChoice {
  kind: BridgeKind;
  bridge: VeltrixBridge | null;
  ipc: HostIpc | null;
}

export interface BridgeEnvironment {
  hostIpc: HostIpc | null;
  hid: HidLike | null;
}

/** The API the host injects into its page before any script runs. */
export interface InjectedIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
}

/** Adapts the injected API: payloads unwrapped, rejections as Error, unlisten by callback. */
export function adaptInjectedIpc(api: InjectedIpc): HostIpc {
  const stops = new Map<EventCallback, Promise<() => void>>();
  return {
    async invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
      try {
        return (await api.invoke(cmd, args)) as T;
      } catch (e) {
        throw e instanceof Error ? e : new Error(errorText(e));
      }
    },
    async listen(event, cb) {
      const stop = api.listen(event, (e) => cb(e.payload));
      stops.set(cb, stop);
      await stop;
    },
    async unlisten(_event, cb) {
      const stop = stops.get(cb);
      stops.delete(cb);
      if (stop) (await stop)();
    },
  };
}

function injectedHostIpc(): HostIpc | null {
  const api = (globalThis as { __VELTRIX_IPC__?: InjectedIpc }).__VELTRIX_IPC__;
  return api && typeof api.invoke === 'function' ? adaptInjectedIpc(api) : null;
}

function browserHid(): HidLike | null {
  const hid = (globalThis.navigator as (Navigator & { hid?: HidLike }) | undefined)?.hid;
  return hid ?? null;
}

export function currentEnvironment(): BridgeEnvironment {
  return { hostIpc: injectedHostIpc(), hid: browserHid() };
}

/** Inside the host the desktop bridge, else WebHID where the browser has it, else nothing. */
export function chooseBridge(env: BridgeEnvironment): BridgeChoice {
  if (env.hostIpc) return { kind: 'desktop', bridge: createDesktopBridge(env.hostIpc), ipc: env.hostIpc };
  if (env.hid) return { kind: 'webhid', bridge: createWebHidBridge(env.hid), ipc: null };
  return { kind: 'none', bridge: null, ipc: null };
}

let chosen: BridgeChoice | null = null;

/** Chosen once per page life. */
export function bridgeChoice(): BridgeChoice {
  chosen ??= chooseBridge(currentEnvironment());
  return chosen;
}

export function setBridgeChoice(choice: BridgeChoice | null): void {
  chosen = choice;
}
