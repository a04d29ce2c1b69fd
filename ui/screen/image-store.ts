// The V3's stored LCD picture: prefetch after connecting, download, upload with progress. The
// picture and its state live in the V3 session record; this store holds the operations.
import { defineStore } from 'pinia';
import { watch } from 'vue';
import { base64ToBytes, bytesToBase64 } from '../bridge/base64';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { callHid } from '../stores/device-tools';
import { useProductV3Store } from '../stores/product-v3';
import { capabilitiesOf } from '../services/products';
import { useDevicesStore } from '../stores/devices';
import { backgroundTimer } from '../services/background-timer';
import { useScreenStreamStore } from './stream-store';

export const PREFETCH_AFTER_CONNECT_MS = 200;
/** While a V3's views are shown and connected, a picture still missing is fetched this much later. */
export const PREFETCH_ON_VIEW_MS = 1200;
export const PROGRESS_POLL_MS = 150;

export interface ImageInfo {
  valid: boolean;
  size: number;
}

export interface UploadProgress {
  stage: number;
  sent: number;
  total: number;
}

const UPLOAD_STAGES = ['Preparing', 'Uploading', 'Finalizing', 'Done'];

/** The device layer's upload progress (stage by name) as the panel's stage index; null if unreadable. */
export function parseUploadProgress(text: string): UploadProgress | null {
  const raw = JSON.parse(text) as { stage?: unknown; sent?: unknown; total?: unknown } | null;
  if (!raw || typeof raw !== 'object') return null;
  const stage = typeof raw.stage === 'number' ? raw.stage : UPLOAD_STAGES.indexOf(String(raw.stage));
  if (!Number.isInteger(stage) || stage < 0 || stage >= UPLOAD_STAGES.length) return null;
  return { stage, sent: Number(raw.sent) || 0, total: Number(raw.total) || 0 };
}

export const useScreenImageStore = defineStore('v3-screen-image', () => {
  const v3 = useProductV3Store();
  const runtime = useDeviceRuntimeStore();
  const devices = useDevicesStore();
  const fetches = new Map<string, Promise<Uint8Array | null>>();
  const timers = backgroundTimer();

  async function readInfo(id: string): Promise<ImageInfo | null> {
    const out = await v3.runCommand(id, 'GetImageInfo', 'session.notConnected', (hid, h) =>
      callHid<string>(hid, 'GetKivoV3ImageInfoAsync', h),
    );
    if (!out.ok) return null;
    const info = JSON.parse(out.value || '{}') as Partial<ImageInfo>;
    const parsed = { valid: info.valid === true, size: Number(info.size) || 0 };
    v3.patch(id, { lastImageInfo: parsed });
    return parsed;
  }

  /** Information, then the picture of that size; shared by concurrent callers of one device. */
  function fetchStored(id: string, force = false): Promise<Uint8Array | null> {
    const cached = v3.get(id)?.cachedImageBytes;
    if (cached && !force) return Promise.resolve(cached);
    let p = fetches.get(id);
    if (p) return p;
    p = (async () => {
      const info = await readInfo(id);
      if (!info) return null;
      if (!info.valid || info.size === 0) {
        v3.patch(id, { cachedImageBytes: null });
        return null;
      }
      const out = await v3.runCommand(id, 'DownloadImage', 'session.notConnected', (hid, h) =>
        callHid<string>(hid, 'DownloadKivoV3ImageAsync', h, info.size),
      );
      if (!out.ok || !out.value) return null;
      const bytes = base64ToBytes(out.value);
      v3.patch(id, { cachedImageBytes: bytes });
      return bytes;
    })().finally(() => fetches.delete(id));
    fetches.set(id, p);
    return p;
  }

  /** Uploads a JPEG; the screen stream pauses meanwhile. Returns whether the device took it. */
  let lastSent: Uint8Array | null = null;

  async function upload(id: string, jpeg: Uint8Array): Promise<boolean> {
    const rec = v3.get(id);
    if (!rec || rec.isUploadingImage) return false;
    lastSent = jpeg;
    const stream = useScreenStreamStore();
    const resume = stream.streaming && stream.streamingId === id;
    v3.patch(id, { isUploadingImage: true, imageUploadProgress: { stage: 0, sent: 0, total: jpeg.length } });
    if (resume) await stream.stop();
    const poll = timers.setInterval(() => {
      const hid = runtime.hid;
      if (!hid) return;
      try {
        const text = (hid as unknown as { GetKivoV3ImageUploadProgress(): string }).GetKivoV3ImageUploadProgress();
        const progress = text ? parseUploadProgress(text) : null;
        if (progress) v3.patch(id, { imageUploadProgress: progress });
      } catch {
        // Progress is informative only.
      }
    }, PROGRESS_POLL_MS);
    try {
      const out = await v3.runCommand(id, 'UploadImage', 'session.notConnected', (hid, h) =>
        callHid<unknown>(hid, 'UploadKivoV3ImageAsync', h, bytesToBase64(jpeg)),
      );
      if (!out.ok) return false;
      // No late poll may replace the final progress.
      timers.clear(poll);
      v3.patch(id, {
        cachedImageBytes: jpeg,
        imageUploadProgress: { stage: 3, sent: jpeg.length, total: jpeg.length },
      });
      await readInfo(id);
      return true;
    } finally {
      timers.clear(poll);
      v3.patch(id, { isUploadingImage: false });
      if (resume) await stream.start(id);
    }
  }

  function isScreenDevice(id: string): boolean {
    const d = devices.uniqueDevices.find((x) => x.raw.stableId === id);
    return d?.target.kind === 'product' && capabilitiesOf(d.target.productKey).screen !== null;
  }

  // Prefetch the stored picture shortly after a V3 connects.
  const seen = new Set<string>();
  watch(
    () =>
      devices.uniqueDevices
        .map((d) => d.raw.stableId)
        .filter((id) => isScreenDevice(id) && v3.get(id)?.state === 'connected'),
    (ids) => {
      for (const id of ids) {
        if (seen.has(id)) continue;
        seen.add(id);
        timers.setTimeout(() => {
          if (missing(id)) void fetchStored(id);
        }, PREFETCH_AFTER_CONNECT_MS);
      }
      for (const id of [...seen]) if (!ids.includes(id)) seen.delete(id);
    },
  );

  // The shown V3 (its route sets the active device): a cache still missing after the connect
  // prefetch (it failed, or the device was connected before) is fetched once more.
  const missing = (id: string) => {
    const rec = v3.get(id);
    return (
      rec?.state === 'connected' && !rec.cachedImageBytes && (rec.lastImageInfo as ImageInfo | null)?.valid !== false
    );
  };
  let viewTimer: number | null = null;
  watch(
    () => {
      const id = v3.activeStableId;
      return id && isScreenDevice(id) && v3.get(id)?.state === 'connected' ? id : null;
    },
    (id) => {
      if (viewTimer !== null) timers.clear(viewTimer);
      viewTimer = null;
      if (!id) return;
      viewTimer = timers.setTimeout(() => {
        viewTimer = null;
        if (v3.activeStableId === id && missing(id)) void fetchStored(id);
      }, PREFETCH_ON_VIEW_MS);
    },
    { immediate: true },
  );

  // For the end-to-end run: what was last sent and what the cache holds now.
  (globalThis as { __veltrixLcdProbe?: () => unknown }).__veltrixLcdProbe = () => {
    const id = v3.activeStableId;
    const cached = id ? v3.get(id)?.cachedImageBytes : null;
    return { sent: lastSent ? bytesToBase64(lastSent) : null, cached: cached ? bytesToBase64(cached) : null };
  };

  return { fetchStored, readInfo, upload };
});
