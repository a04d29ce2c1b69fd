// The top bar's firmware upgrade from the support server. The image is fetched and its SHA-256
// checked while the device still runs its application: rebooting into the bootloader first would
// leave a device below 1.0.7 with nothing to return to if the download then failed.
import type { ProductKey } from '../services/products';
import type { ModelStore } from '../stores/model-store';
import { useCloudBackupStore } from './stores/cloud-backup';
import { useFirmwareUpdateStore, type FirmwareRecord } from './stores/firmware-update';

export type CloudUpgradeStage = 'downloading' | 'backingUp' | 'flashing' | 'confirming';

export type CloudUpgradeOutcome =
  | { kind: 'done'; version: string }
  | { kind: 'mismatch'; reported: string | null; expected: string }
  | { kind: 'failed'; stage: CloudUpgradeStage; error: string; deviceTouched: boolean }
  | { kind: 'cancelled' };

export interface CloudUpgradeOptions {
  record: FirmwareRecord;
  store: ModelStore;
  productKey: ProductKey;
  /** A cloud backup is made before anything else touches the device (the flash itself keeps a local one). */
  cloudBackupName: string | null;
  signal?: AbortSignal;
  onStage?: (stage: CloudUpgradeStage) => void;
  /** How long the device has to come back and answer with its version. */
  confirmTimeoutMs?: number;
}

const CONFIRM_TIMEOUT_MS = 60000;
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

class Cancelled extends Error {}

/** Settles with `work`, or rejects with Cancelled as soon as the signal fires (the work is abandoned). */
function unlessAborted<T>(work: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (!signal) return work;
  if (signal.aborted) return Promise.reject(new Cancelled());
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(new Cancelled());
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

/** Skipped firmware versions, per device key, for the badge. */
const SKIP_KEY = 'veltrix:firmware-skip:';

export function skippedFirmware(deviceKey: string): string | null {
  try {
    return localStorage.getItem(SKIP_KEY + deviceKey);
  } catch {
    return null;
  }
}

export function skipFirmware(deviceKey: string, version: string): void {
  try {
    localStorage.setItem(SKIP_KEY + deviceKey, version);
  } catch {
    // Without storage the badge simply stays.
  }
}

/**
 * The version the device reports once it is back in its application, or null when it does not come
 * back. Read from that device's own session: the page may show another device meanwhile.
 */
async function reportedVersion(store: ModelStore, id: string, limitMs: number): Promise<string | null> {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const s = store.sessions[id];
    // The flash leaves the session disconnected; a fresh connection brings a fresh ping.
    if (s && s.state === 'connected' && s.sessionHandle && !s.isUploadingFirmware) {
      const v = s.lastPing?.firmwareVersion;
      if (typeof v === 'string' && v) return v;
    }
    await sleep(100);
  }
  return null;
}

export async function upgradeFromCloud(opts: CloudUpgradeOptions): Promise<CloudUpgradeOutcome> {
  const fw = useFirmwareUpdateStore();
  const { record, store, signal } = opts;
  const id = store.activeStableId;
  const failed = (stage: CloudUpgradeStage, e: unknown, deviceTouched = false): CloudUpgradeOutcome => ({
    kind: 'failed',
    stage,
    error: message(e),
    deviceTouched,
  });
  if (!id) return failed('downloading', 'not_connected');
  if (!record.downloadUrl) return failed('downloading', 'no_download_url');
  if (!/^[0-9a-f]{64}$/i.test(record.checksum?.sha256?.trim() ?? '')) return failed('downloading', 'sha256_missing');

  opts.onStage?.('downloading');
  let bytes: Uint8Array;
  try {
    bytes = await unlessAborted(fw.downloadCloudBinary(record.downloadUrl), signal);
    await fw.verifySha256(bytes, record.checksum?.sha256);
  } catch (e) {
    return e instanceof Cancelled || signal?.aborted ? { kind: 'cancelled' } : failed('downloading', e);
  }

  if (opts.cloudBackupName !== null) {
    opts.onStage?.('backingUp');
    const made = await useCloudBackupStore().createBackup(opts.cloudBackupName, store, opts.productKey);
    if (!made.ok) return failed('backingUp', made.error);
    if (made.macrosUnread > 0) return failed('backingUp', `macros_unread_${made.macrosUnread}`);
  }
  if (signal?.aborted) return { kind: 'cancelled' };

  opts.onStage?.('flashing');
  const isHex = /\.hex(\?|#|$)/i.test(record.downloadUrl);
  const ok = await store.upgradeFirmware(bytes, isHex, false);
  if (!ok) return failed('flashing', store.sessions[id]?.commandError ?? 'upgrade_failed', true);

  opts.onStage?.('confirming');
  const reported = await reportedVersion(store, id, opts.confirmTimeoutMs ?? CONFIRM_TIMEOUT_MS);
  if (reported !== null && reported.trim() === record.version.trim()) return { kind: 'done', version: reported };
  return { kind: 'mismatch', reported, expected: record.version };
}
