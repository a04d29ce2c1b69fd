import { createDesktopBridge } from './desktop-bridge';
import { hostIpc, type TypedHostIpc } from '../src/host/ipc';
import type { EventCallback, HostIpc, VeltrixBridge } from './types';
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

/** The bridge's view of the host API: payloads unwrapped, listeners removed by callback. */
export function adaptHostIpc(typed: TypedHostIpc): HostIpc {
  const stops = new Map<EventCallback, Promise<() => void>>();
  return {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => typed.invokeUntyped<T>(cmd, args),
    async listen(event, cb) {
      const stop = typed.raw.listen(event, (e) => cb(e.payload));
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
  const typed = hostIpc();
  return typed ? adaptHostIpc(typed) : null;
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
