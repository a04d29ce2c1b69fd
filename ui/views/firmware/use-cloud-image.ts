// The latest firmware or bootloader of the support server for the developer view: nothing
// unverified comes back, so a record without a SHA-256 is refused before its download.
import { ref } from 'vue';
import { useFirmwareUpdateStore } from '../../account/stores/firmware-update';
import { tr } from '../../i18n';
import type { ProductKey } from '../../services/products';

export type CloudKind = 'firmware' | 'bootloader';

export type CloudImage =
  | { kind: 'image'; version: string; name: string; bytes: Uint8Array; isHex: boolean }
  | { kind: 'none' }
  /** Kept as a key, so that it follows a change of language. */
  | { kind: 'failed'; key: string; params?: Record<string, string> };

const SHA256 = /^[0-9a-f]{64}$/i;

function failure(e: unknown): CloudImage {
  const msg = e instanceof Error ? e.message : String(e);
  if (msg === 'sha256_missing') return { kind: 'failed', key: 'devFw.noChecksum' };
  if (msg === 'sha256_mismatch') return { kind: 'failed', key: 'devFw.mismatch' };
  return { kind: 'failed', key: 'devFw.failed', params: { msg } };
}

export function useCloudImage() {
  const fetching = ref(false);

  async function fetchLatest(kind: CloudKind, product: ProductKey, productId: number | null): Promise<CloudImage> {
    fetching.value = true;
    try {
      const store = useFirmwareUpdateStore();
      const record = await store.fetchCloudLatest(kind, product, productId);
      if (!record?.downloadUrl) return { kind: 'none' };
      if (!SHA256.test(record.checksum?.sha256?.trim() ?? '')) return { kind: 'failed', key: 'devFw.noChecksum' };
      const bytes = await store.downloadCloudBinary(record.downloadUrl);
      await store.verifySha256(bytes, record.checksum?.sha256);
      const isHex = /\.hex(\?|#|$)/i.test(record.downloadUrl);
      const name = tr('firmware.file.cloudName', { label: record.label ?? product, version: record.version });
      return { kind: 'image', version: record.version, name: isHex ? `${name}.hex` : name, bytes, isHex };
    } catch (e) {
      return failure(e);
    } finally {
      fetching.value = false;
    }
  }

  return { fetching, fetchLatest };
}
