// The latest firmware of the support server for a model: fetched, SHA-256-checked, named.
import { ref } from 'vue';
import { useFirmwareUpdateStore } from '../../account/stores/firmware-update';
import { tr } from '../../i18n';
import type { ProductKey } from '../../services/products';

export type CloudOutcome =
  { kind: 'file'; name: string; bytes: Uint8Array } | { kind: 'none' } | { kind: 'failed'; msg: string };

export function useCloudFirmware() {
  const fetching = ref(false);

  async function fetchLatest(product: ProductKey | string, productId: number | null): Promise<CloudOutcome> {
    fetching.value = true;
    try {
      const store = useFirmwareUpdateStore();
      const record = await store.fetchCloudLatest('firmware', product, productId);
      if (!record?.downloadUrl) return { kind: 'none' };
      const bytes = await store.downloadCloudBinary(record.downloadUrl);
      await store.verifySha256(bytes, record.checksum?.sha256);
      const isHex = /\.hex(\?|$)/i.test(record.downloadUrl);
      const name = tr('firmware.file.cloudName', { label: record.label ?? String(product), version: record.version });
      return { kind: 'file', name: isHex ? `${name}.hex` : name, bytes };
    } catch (e) {
      return { kind: 'failed', msg: e instanceof Error ? e.message : String(e) };
    } finally {
      fetching.value = false;
    }
  }

  return { fetching, fetchLatest };
}
