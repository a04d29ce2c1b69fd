// Cloud backups of the device configuration, encrypted on this side with the user's backup key.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { buildExportFile, planImport } from '../../config/device-file';
import type { EditableConfig } from '../../config/types';
import { capabilitiesOf, type ProductKey } from '../../services/products';
import type { ModelStore } from '../../stores/model-store';
import type { DeviceConfig } from '../../stores/session-types';
import { decryptConfig, encryptConfig, importBackupKey } from '../backup-crypto';
import { cloudRequest } from '../cloud';
import { useAuthStore } from './auth';

export interface CloudBackup {
  id: string;
  name: string;
  productKey: string;
  deviceName: string | null;
  deviceSerial: string | null;
  firmwareVersion: string | null;
  sizeBytes: number;
  createdAt: string;
  updatedAt: string;
  configJson?: string;
}

export type BackupResult = { ok: true; entry: CloudBackup; macrosUnread: number } | { ok: false; error: string };
export type RestoreResult = { ok: true; macros: number } | { ok: false; error: string };

/** The "SN_" part of a stableId, up to the next "&". */
export function serialOf(stableId: string | null | undefined): string | null {
  const m = /SN_([^&]*)/.exec(stableId ?? '');
  return m && m[1] ? m[1] : null;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const firmwareOf = (store: ModelStore) =>
  (store.activeSession?.lastPing?.firmwareVersion as string | undefined) ??
  (store.workingConfig?.firmwareVersion as string | undefined) ??
  null;

export const useCloudBackupStore = defineStore('cloud-backup', () => {
  const backups = ref<CloudBackup[]>([]);
  const loading = ref(false);
  const busy = ref(false);
  let key: Promise<CryptoKey> | null = null;
  const auth = useAuthStore();
  auth.onForget(() => {
    key = null;
    backups.value = [];
  });

  function backupKey(): Promise<CryptoKey> {
    if (!key) {
      key = (async () => {
        const body = await cloudRequest<{ key?: string }>('GET', '/api/backups/key');
        if (!body?.key) throw new Error('backup_key_unavailable');
        return importBackupKey(body.key);
      })();
      key.catch(() => (key = null));
    }
    return key;
  }

  async function refresh(): Promise<void> {
    loading.value = true;
    try {
      backups.value = (await cloudRequest<CloudBackup[]>('GET', '/api/backups')) ?? [];
    } finally {
      loading.value = false;
    }
  }

  /** The bundle of the device-config file, encrypted; macros are read first when the model has them. */
  async function sealedBundle(store: ModelStore, productKey: ProductKey) {
    if (!store.workingConfig) throw new Error('no-config');
    let macrosUnread = 0;
    if (store.isConnected) {
      await store.flush();
      if (capabilitiesOf(productKey).macroSlots > 0) {
        try {
          macrosUnread = (await store.loadAllMacros()).failed.length;
        } catch {
          macrosUnread = capabilitiesOf(productKey).macroSlots;
        }
      }
    }
    const firmwareVersion = firmwareOf(store);
    const text = buildExportFile({
      product: productKey,
      config: store.workingConfig as EditableConfig,
      firmwareVersion,
      macros: (store.activeSession?.macros ?? {}) as Record<number, { op: number; arg1: number; arg2: number }[]>,
    });
    return { configJson: await encryptConfig(await backupKey(), text), firmwareVersion, macrosUnread };
  }

  function put(entry: CloudBackup) {
    const i = backups.value.findIndex((b) => b.id === entry.id);
    if (i >= 0) backups.value.splice(i, 1, entry);
    else backups.value.unshift(entry);
  }

  async function createBackup(name: string, store: ModelStore, productKey: ProductKey): Promise<BackupResult> {
    busy.value = true;
    try {
      const sealed = await sealedBundle(store, productKey);
      const entry = await cloudRequest<CloudBackup>('POST', '/api/backups', {
        name,
        productKey,
        deviceName: (store.workingConfig?.deviceName as string | undefined) ?? null,
        deviceSerial: serialOf(store.activeStableId),
        firmwareVersion: sealed.firmwareVersion,
        configJson: sealed.configJson,
      });
      if (!entry) throw new Error('cloud_empty_reply');
      put(entry);
      return { ok: true, entry, macrosUnread: sealed.macrosUnread };
    } catch (e) {
      return { ok: false, error: message(e) };
    } finally {
      busy.value = false;
    }
  }

  async function overwrite(id: string, store: ModelStore, productKey: ProductKey): Promise<BackupResult> {
    busy.value = true;
    try {
      const sealed = await sealedBundle(store, productKey);
      const entry = await cloudRequest<CloudBackup>('PUT', `/api/backups/${encodeURIComponent(id)}`, {
        configJson: sealed.configJson,
        firmwareVersion: sealed.firmwareVersion,
      });
      if (!entry) throw new Error('cloud_empty_reply');
      put(entry);
      return { ok: true, entry, macrosUnread: sealed.macrosUnread };
    } catch (e) {
      return { ok: false, error: message(e) };
    } finally {
      busy.value = false;
    }
  }

  async function rename(id: string, name: string): Promise<void> {
    const entry = await cloudRequest<CloudBackup>('PUT', `/api/backups/${encodeURIComponent(id)}`, { name });
    if (entry) put(entry);
  }

  /** Decrypts and imports: product check, macros, configuration, save. The device is untouched on a refusal. */
  async function restore(id: string, store: ModelStore, productKey: ProductKey): Promise<RestoreResult> {
    busy.value = true;
    try {
      const entry = await cloudRequest<CloudBackup>('GET', `/api/backups/${encodeURIComponent(id)}`);
      if (!entry?.configJson) return { ok: false, error: 'no-config' };
      const text = await decryptConfig(backupKey, entry.configJson);
      if (!store.isConnected || !store.workingConfig) return { ok: false, error: 'not-connected' };
      await store.flush();
      const plan = planImport(text, {
        product: productKey,
        connected: store.isConnected,
        current: store.workingConfig as EditableConfig | null,
        caps: capabilitiesOf(productKey),
      });
      if (!plan.ok) return { ok: false, error: plan.detail ? `${plan.error}: ${plan.detail}` : plan.error };
      let macroFailures = 0;
      for (const m of plan.macros) if (!(await store.saveMacro(m.index, m.instructions))) macroFailures++;
      if (!(await store.setConfig(plan.config as DeviceConfig))) return { ok: false, error: 'config-write-failed' };
      if (!(await store.saveConfig())) return { ok: false, error: 'save-failed' };
      if (macroFailures > 0) return { ok: false, error: `macros-failed: ${macroFailures}` };
      return { ok: true, macros: plan.macros.length };
    } catch (e) {
      return { ok: false, error: message(e) };
    } finally {
      busy.value = false;
    }
  }

  async function remove(id: string): Promise<void> {
    await cloudRequest('DELETE', `/api/backups/${encodeURIComponent(id)}`);
    backups.value = backups.value.filter((b) => b.id !== id);
  }

  return { backups, loading, busy, refresh, createBackup, overwrite, rename, restore, remove };
});
