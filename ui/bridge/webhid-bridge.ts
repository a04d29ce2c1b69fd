import { BOOTLOADER_NAMES, VENDOR_ID } from '../services/products';
import { bytesToBase64, base64ToBytes } from './base64';
import type {
  HidCollectionLike,
  HidConnectionEventLike,
  HidDeviceLike,
  HidInputReportEventLike,
  HidLike,
  HidReportInfoLike,
} from './webhid-types';
import {
  errorText,
  type DeviceChangeCallback,
  type HidDeviceRecord,
  type ReadHandler,
  type VeltrixBridge,
} from './types';

const hex4 = (n: number) => n.toString(16).toUpperCase().padStart(4, '0');
const hex = (n: number | undefined) => (n ?? 0).toString(16).toUpperCase();

function allCollections(collections: HidCollectionLike[] | undefined): HidCollectionLike[] {
  const out: HidCollectionLike[] = [];
  for (const c of collections ?? []) out.push(c, ...allCollections(c.children));
  return out;
}

function reportBytes(report: HidReportInfoLike): number {
  let n = 0;
  for (const item of report.items ?? []) n += Math.ceil(((item.reportSize ?? 0) * (item.reportCount ?? 0)) / 8);
  return n;
}

function maxReportLength(device: HidDeviceLike, kind: 'inputReports' | 'outputReports'): number {
  let largest = -1;
  for (const c of allCollections(device.collections)) {
    for (const r of c[kind] ?? []) largest = Math.max(largest, reportBytes(r));
  }
  return largest < 0 ? 65 : largest + 1;
}

export function hasVendorCollection(device: HidDeviceLike): boolean {
  return allCollections(device.collections).some((c) => (c.usagePage ?? 0) >= 0xff00);
}

export function webHidStableId(device: HidDeviceLike): string {
  return `VID_${hex4(device.vendorId)}&PID_${hex4(device.productId)}&NAME_${device.productName || 'unknown'}`;
}

export function webHidRecord(device: HidDeviceLike): HidDeviceRecord {
  const blName = device.vendorId === VENDOR_ID ? BOOTLOADER_NAMES.get(device.productId) : undefined;
  return {
    vendorId: device.vendorId,
    productId: device.productId,
    productName: blName ? `${blName} Bootloader` : device.productName || '',
    serialNumber: '',
    stableId: webHidStableId(device),
    maxInputReportLength: maxReportLength(device, 'inputReports'),
    maxOutputReportLength: maxReportLength(device, 'outputReports'),
  };
}

/** One device per identity, preferring the interface that carries the vendor collection. */
function mergeByStableId(devices: HidDeviceLike[]): HidDeviceLike[] {
  const chosen = new Map<string, HidDeviceLike>();
  for (const d of devices) {
    const id = webHidStableId(d);
    const prev = chosen.get(id);
    if (!prev || (!hasVendorCollection(prev) && hasVendorCollection(d))) chosen.set(id, d);
  }
  return [...chosen.values()];
}

function describeCollection(c: HidCollectionLike): string {
  const ids = (reports: HidReportInfoLike[] | undefined) =>
    reports && reports.length ? reports.map((r) => r.reportId ?? 0).join(',') : '-';
  return `0x${hex(c.usagePage)}/0x${hex(c.usage)}{in:${ids(c.inputReports)} out:${ids(c.outputReports)} feat:${ids(c.featureReports)}}`;
}

async function grantedDiagnostic(hid: HidLike): Promise<string> {
  let devices: HidDeviceLike[];
  try {
    devices = await hid.getDevices();
  } catch (e) {
    return `枚举设备失败: ${errorText(e)}`;
  }
  const parts = devices.map((d, i) => {
    const cols = allCollections(d.collections);
    const colText = cols.length ? cols.map(describeCollection).join(' ') : '无collection';
    return `dev#${i} ${d.productName || '?'} opened=${d.opened} vendor接口=${hasVendorCollection(d) ? '有' : '无'}: ${colText}`;
  });
  return `已授权设备(${devices.length}): ${parts.length ? parts.join(' || ') : '无'}`;
}

interface WebHidSession {
  device: HidDeviceLike;
  onInput: (e: HidInputReportEventLike) => void;
}

type HidFilter = { vendorId?: number; productId?: number; usagePage?: number; usage?: number };
const FILTER_FIELDS = ['vendorId', 'productId', 'usagePage', 'usage'] as const;

/** The device picker's filters as WebHID takes them: a field that is absent, null or not a 16-bit number
 *  is left out, since WebHID matches a null id against nothing. */
export function webHidFilters(filtersJson: string): HidFilter[] {
  const parsed: unknown = JSON.parse(filtersJson || '[]');
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter((f): f is Record<string, unknown> => typeof f === 'object' && f !== null)
    .map((f) => {
      const out: HidFilter = {};
      for (const k of FILTER_FIELDS) {
        const v = f[k];
        if (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 0xffff) out[k] = v;
      }
      return out;
    });
}

/** The bridge for an ordinary browser with WebHID. */
export function createWebHidBridge(hid: HidLike): VeltrixBridge {
  let readHandler: ReadHandler | null = null;
  let nextHandle = 1;
  const sessions = new Map<number, WebHidSession>();
  let change: { connect: (e: HidConnectionEventLike) => void; disconnect: (e: HidConnectionEventLike) => void } | null =
    null;

  return {
    async get_hid_devices() {
      return JSON.stringify(mergeByStableId(await hid.getDevices()).map(webHidRecord));
    },

    async request_hid_device(filtersJson) {
      const picked = await hid.requestDevice({ filters: webHidFilters(filtersJson) });
      const first = picked[0];
      return first ? JSON.stringify(webHidRecord(first)) : null;
    },

    async has_keyboard_collection(vendorId, productId) {
      try {
        const matching = (await hid.getDevices()).filter((d) => d.vendorId === vendorId && d.productId === productId);
        if (matching.length === 0) return true;
        return matching.some((d) => allCollections(d.collections).some((c) => c.usagePage === 1 && c.usage === 6));
      } catch {
        return true;
      }
    },

    start_hid_device_change_listener(cb: DeviceChangeCallback) {
      this.stop_hid_device_change_listener();
      change = {
        connect: (e) => cb(JSON.stringify(webHidRecord(e.device)), true),
        disconnect: (e) => cb(JSON.stringify(webHidRecord(e.device)), false),
      };
      hid.addEventListener('connect', change.connect);
      hid.addEventListener('disconnect', change.disconnect);
    },

    stop_hid_device_change_listener() {
      if (!change) return;
      hid.removeEventListener('connect', change.connect);
      hid.removeEventListener('disconnect', change.disconnect);
      change = null;
    },

    async open_hid_session(stableId) {
      const candidates = (await hid.getDevices()).filter((d) => webHidStableId(d) === stableId);
      const device = candidates.find(hasVendorCollection) ?? candidates[0];
      if (!device) throw new Error(`找不到 stableId=${stableId} 的设备（用户可能撤销授权或拔掉了）。`);
      if (!device.opened) await device.open();
      const handle = nextHandle++;
      const onInput = (e: HidInputReportEventLike) => {
        const data = new Uint8Array(e.data.buffer, e.data.byteOffset, e.data.byteLength);
        const report = new Uint8Array(data.length + 1);
        report[0] = e.reportId;
        report.set(data, 1);
        readHandler?.(handle, bytesToBase64(report));
      };
      device.addEventListener('inputreport', onInput);
      sessions.set(handle, { device, onInput });
      return handle;
    },

    async close_hid_session(handle) {
      const s = sessions.get(handle);
      if (!s) return;
      sessions.delete(handle);
      s.device.removeEventListener('inputreport', s.onInput);
      const stillUsed = [...sessions.values()].some((o) => o.device === s.device);
      if (!stillUsed && s.device.opened) await s.device.close();
    },

    async write_hid_report(handle, bytes) {
      const s = sessions.get(handle);
      if (!s) throw new Error(`session ${handle} 未打开。`);
      const data = typeof bytes === 'string' ? base64ToBytes(bytes) : bytes;
      if (data.length < 1) throw new Error('HID report 至少要 1 字节（reportId）。');
      const reportId = data[0] ?? 0;
      try {
        await s.device.sendReport(reportId, data.slice(1));
      } catch (e) {
        throw new Error(`${errorText(e)} [尝试 reportId=${reportId}] ${await grantedDiagnostic(hid)}`);
      }
    },

    register_global_read_handler(cb) {
      readHandler = cb;
    },

    // Browsers deliver no device-to-host events through this path; the handler is kept for symmetry.
    register_global_host_event_handler() {},
  };
}
