import { createDesktopBridge } from './desktop-bridge';
import type { HostIpc, VeltrixBridge } from './types';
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

// The host injects its IPC API into the page before any script runs.
function injectedHostIpc(): HostIpc | null {
  const api = (globalThis as { __VELTRIX_IPC__?: HostIpc }).__VELTRIX_IPC__;
  return api && typeof api.invoke === 'function' ? api : null;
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
