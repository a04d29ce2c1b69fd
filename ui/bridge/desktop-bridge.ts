import { bytesToBase64 } from './base64';
import type {
  DeviceChangeCallback,
  EventCallback,
  HidDeviceRecord,
  HostEventHandler,
  HostIpc,
  ReadHandler,
  VeltrixBridge,
} from './types';

interface SessionSubscriptions {
  input: { event: string; cb: EventCallback };
  hostEvent: { event: string; cb: EventCallback };
}

/** The bridge inside the host's window: every function is a host command or event. */
export function createDesktopBridge(ipc: HostIpc): VeltrixBridge {
  let readHandler: ReadHandler | null = null;
  let hostEventHandler: HostEventHandler | null = null;
  let changeListener: EventCallback | null = null;
  const subscriptions = new Map<number, SessionSubscriptions>();

  const asText = (payload: unknown): string => (typeof payload === 'string' ? payload : String(payload ?? ''));

  async function drop(handle: number): Promise<void> {
    const subs = subscriptions.get(handle);
    if (!subs) return;
    subscriptions.delete(handle);
    await ipc.unlisten(subs.input.event, subs.input.cb);
    await ipc.unlisten(subs.hostEvent.event, subs.hostEvent.cb);
  }

  return {
    async get_hid_devices() {
      const list = await ipc.invoke<HidDeviceRecord[] | null>('hid_list_devices');
      return JSON.stringify(list ?? []);
    },

    async request_hid_device(filtersJson) {
      const record = await ipc.invoke<HidDeviceRecord | null>('hid_request_device', { filtersJson });
      return record == null ? null : JSON.stringify(record);
    },

    async has_keyboard_collection(vendorId, productId) {
      return Boolean(await ipc.invoke<boolean>('hid_has_keyboard_collection', { vendorId, productId }));
    },

    start_hid_device_change_listener(cb: DeviceChangeCallback) {
      if (changeListener) void ipc.unlisten('hid-device-change', changeListener);
      changeListener = (payload) => {
        const added = (payload as { added?: unknown } | null)?.added;
        cb('', added === undefined ? true : Boolean(added));
      };
      void ipc.listen('hid-device-change', changeListener);
    },

    stop_hid_device_change_listener() {
      if (!changeListener) return;
      void ipc.unlisten('hid-device-change', changeListener);
      changeListener = null;
    },

    async open_hid_session(stableId) {
      const handle = await ipc.invoke<number>('hid_open_session', { stableId });
      // Subscribe before the listener starts so that no early report is emitted into the void.
      const subs: SessionSubscriptions = {
        input: { event: `hid-input:${handle}`, cb: (p) => readHandler?.(handle, asText(p)) },
        hostEvent: { event: `hid-host-event:${handle}`, cb: (p) => hostEventHandler?.(handle, asText(p)) },
      };
      subscriptions.set(handle, subs);
      try {
        await ipc.listen(subs.input.event, subs.input.cb);
        await ipc.listen(subs.hostEvent.event, subs.hostEvent.cb);
        await ipc.invoke('hid_start_input_listener', { sessionHandle: handle });
      } catch (e) {
        // A session that cannot listen is useless and would leak on the host.
        await drop(handle).catch(() => undefined);
        await ipc.invoke('hid_close_session', { sessionHandle: handle }).catch(() => undefined);
        throw e;
      }
      return handle;
    },

    async close_hid_session(handle) {
      await drop(handle);
      await ipc.invoke('hid_close_session', { sessionHandle: handle });
    },

    async write_hid_report(handle, bytes) {
      const base64Bytes = typeof bytes === 'string' ? bytes : bytesToBase64(bytes);
      await ipc.invoke('hid_write_report', { sessionHandle: handle, base64Bytes });
    },

    register_global_read_handler(cb) {
      readHandler = cb;
    },

    register_global_host_event_handler(cb) {
      hostEventHandler = cb;
    },
  };
}
