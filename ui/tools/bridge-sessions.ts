// Which device each bridge session belongs to. The bridge numbers its report sessions itself and the
// device layer numbers its own, so a host event (named by the bridge's handle) is mapped to the device
// through the stable id the bridge opened, never by assuming the two counters agree.
import { base64ToBytes } from '../bridge/base64';
import type { VeltrixBridge } from '../bridge/types';

export type HostEventListener = (stableId: string, payload: Uint8Array) => void;

export class BridgeSessions {
  private readonly byHandle = new Map<number, string>();
  private readonly listeners = new Set<HostEventListener>();
  private readonly installed = new WeakSet<VeltrixBridge>();

  /**
   * Follows the bridge's opens and closes and takes its host events. The device layer looks the
   * bridge's functions up on every call, so sessions it opens after this pass through here.
   */
  install(bridge: VeltrixBridge): void {
    if (this.installed.has(bridge)) return;
    this.installed.add(bridge);
    const open = bridge.open_hid_session.bind(bridge);
    const close = bridge.close_hid_session.bind(bridge);
    bridge.open_hid_session = async (stableId) => {
      const handle = await open(stableId);
      this.byHandle.set(handle, stableId);
      return handle;
    };
    bridge.close_hid_session = async (handle) => {
      this.byHandle.delete(handle);
      await close(handle);
    };
    bridge.register_global_host_event_handler((handle, payload) => this.dispatch(handle, payload));
  }

  stableIdOf(handle: number): string | undefined {
    return this.byHandle.get(handle);
  }

  onHostEvent(listener: HostEventListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private dispatch(handle: number, payload: string): void {
    const stableId = this.byHandle.get(handle);
    if (stableId === undefined) return;
    let bytes: Uint8Array;
    try {
      bytes = base64ToBytes(payload);
    } catch {
      return;
    }
    for (const l of this.listeners) l(stableId, bytes);
  }
}

let shared: BridgeSessions | null = null;

/** One map for the page: every model store listens to the same bridge. */
export function bridgeSessions(): BridgeSessions {
  shared ??= new BridgeSessions();
  return shared;
}
