// Latest firmware and bootloader records of the support server, per device key.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { compareVersions } from '../../services/version';
import type { ProductKey } from '../../services/products';
import { supportGet } from '../cloud';
import { deployment, isWebUrl, resolveAgainst } from '../deployment';
import { openExternal } from '../opener';
import { bodyJson, isOk, webClient } from '../web-client';

export interface FirmwareRecord {
  version: string;
  downloadUrl?: string;
  label?: string;
  checksum?: { sha256?: string };
}

const V2_SE_GEN1 = new Set([0xf005, 0xf006]);
const V2_SE_GEN2 = new Set([0xf007, 0xf008]);

/** The "PID_" part of a stableId as a number. */
export function productIdOf(stableId: string | null | undefined): number | null {
  const m = /PID_([0-9A-Fa-f]{1,4})/.exec(stableId ?? '');
  return m?.[1] ? parseInt(m[1], 16) : null;
}

/** The support server's name for a model; the V2 SE generation is told by its product id. */
export function deviceKeyFor(productKey: string, productId: number | null): string | null {
  switch (productKey) {
    case 'v3':
      return 'Kivo-v3';
    case 'orlo':
      return 'Orlo';
    case 'v2':
      return 'Kivo-v2';
    case 'v2-se-gen2':
    case 'v2-se':
      if (productId !== null && V2_SE_GEN1.has(productId)) return 'Kivo-v2-se-gen1';
      if (productId !== null && V2_SE_GEN2.has(productId)) return 'Kivo-v2-se-gen2';
      return null;
    default:
      return null;
  }
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
}

export const useFirmwareUpdateStore = defineStore('firmware-update', () => {
  const latestByKey = ref<Record<string, FirmwareRecord | null>>({});
  const inFlight = new Map<string, Promise<FirmwareRecord | null>>();

  async function getRecord(kind: 'firmware' | 'bootloader', deviceKey: string): Promise<FirmwareRecord | null> {
    const res = await supportGet(`/api/${kind}/devices/${encodeURIComponent(deviceKey)}/latest-version`);
    if (!isOk(res.status)) throw new Error(`HTTP ${res.status}`);
    const body = bodyJson<FirmwareRecord>(res);
    return body && typeof body.version === 'string' && body.version ? body : null;
  }

  /** Once per page life per key; failures are remembered as none. */
  function fetchLatest(deviceKey: string): Promise<FirmwareRecord | null> {
    if (deviceKey in latestByKey.value) return Promise.resolve(latestByKey.value[deviceKey] ?? null);
    let p = inFlight.get(deviceKey);
    if (!p) {
      p = getRecord('firmware', deviceKey)
        .catch(() => null)
        .then((r) => {
          latestByKey.value = { ...latestByKey.value, [deviceKey]: r };
          inFlight.delete(deviceKey);
          return r;
        });
      inFlight.set(deviceKey, p);
    }
    return p;
  }

  const latestFor = (deviceKey: string) => latestByKey.value[deviceKey] ?? null;

  function isOutdated(deviceKey: string, currentVersion: string | null | undefined): boolean {
    const latest = latestFor(deviceKey);
    return !!latest && !!currentVersion && compareVersions(currentVersion, latest.version) < 0;
  }

  async function resolved(url: string): Promise<string> {
    return resolveAgainst((await deployment()).supportBase, url);
  }

  async function openDownload(deviceKey: string): Promise<void> {
    const url = latestFor(deviceKey)?.downloadUrl;
    if (!url) return;
    const target = await resolved(url);
    if (isWebUrl(target)) await openExternal(target);
  }

  async function fetchCloudLatest(
    kind: 'firmware' | 'bootloader',
    productKey: ProductKey | string,
    productId: number | null,
  ): Promise<FirmwareRecord | null> {
    const key = deviceKeyFor(productKey, productId);
    if (!key) return null;
    try {
      const r = await getRecord(kind, key);
      return r?.downloadUrl ? r : null;
    } catch {
      return null;
    }
  }

  async function downloadCloudBinary(url: string): Promise<Uint8Array> {
    const res = await webClient()({ url: await resolved(url) });
    if (!isOk(res.status)) throw new Error(`HTTP ${res.status}`);
    return res.body;
  }

  /** Compares the hex SHA-256; a record without a checksum is refused (never flashed unverified). */
  async function verifySha256(bytes: Uint8Array, expectedHex: string | null | undefined): Promise<void> {
    const want = (expectedHex ?? '').trim().toLowerCase();
    if (!/^[0-9a-f]{64}$/.test(want)) throw new Error('sha256_missing');
    if ((await sha256Hex(bytes)) !== want) throw new Error('sha256_mismatch');
  }

  return {
    latestByKey,
    fetchLatest,
    latestFor,
    isOutdated,
    openDownload,
    fetchCloudLatest,
    downloadCloudBinary,
    verifySha256,
  };
});
