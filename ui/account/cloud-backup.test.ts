// @vitest-environment node
// Encrypted cloud backups against the support peer, restored into a simulated keypad through the stores.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { EditableConfig, LayerConfig } from '../config/types';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useProductV3Store } from '../stores/product-v3';
import { wasmApp, type WasmDevices } from '../testing/wasm-device';
import { decryptConfig, encryptConfig, importBackupKey } from './backup-crypto';
import { useAuthStore } from './stores/auth';
import { serialOf, useCloudBackupStore } from './stores/cloud-backup';
import { accountWorld, type AccountWorld } from './test-peers';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until<T>(what: string, probe: () => T | null | undefined | false, limitMs = 10000): Promise<T> {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

let world: AccountWorld;
let devices: WasmDevices;
beforeEach(async () => {
  world = await accountWorld();
  devices = await wasmApp();
});
afterEach(async () => {
  await world.close();
});

async function connectedV3(serial: string) {
  const { stableId } = devices.sim.Attach('v3', JSON.stringify({ serial }));
  await useDeviceRuntimeStore().ensureLoaded();
  const store = useProductV3Store();
  await useDevicesStore().refresh();
  store.activeStableId = stableId;
  await until('connected', () => store.isConnected);
  await store.refreshConfig();
  await until('configuration', () => store.workingConfig);
  return store;
}

const deadZoneOfKey0 = async (store: ReturnType<typeof useProductV3Store>) => {
  const text = await devices.hid.GetKivoV3ConfigAsync(store.activeSession?.sessionHandle ?? 0);
  const cfg = JSON.parse(text) as EditableConfig;
  return ((cfg.layers ?? cfg.profiles ?? [])[0] as LayerConfig).keyRtConfigs[0]?.deadZone;
};

/** Waits for the store's next configuration write to reach the keypad, then reads the keypad. */
async function afterWrite(store: ReturnType<typeof useProductV3Store>, edit: () => void) {
  const writes = () => devices.calls.filter((c) => c === 'SetKivoV3ConfigAsync').length;
  const before = writes();
  edit();
  await until('the write', () => writes() > before);
  await store.flush();
  await sleep(50);
  return deadZoneOfKey0(store);
}

describe('backup encryption', () => {
  const key = () => importBackupKey(btoa(String.fromCharCode(...new Uint8Array(32).fill(7))));

  it('round-trips with a fresh IV each time and refuses a tampered text', async () => {
    const k = await key();
    const a = await encryptConfig(k, '{"x":1}');
    const b = await encryptConfig(k, '{"x":1}');
    expect(a).toMatch(/^v1\.[A-Za-z0-9+/]{16}\.[A-Za-z0-9+/=]+$/);
    expect(a.split('.')[1]).not.toBe(b.split('.')[1]);
    expect(await decryptConfig(key, a)).toBe('{"x":1}');
    const flipped = a.slice(0, -3) + (a.at(-3) === 'A' ? 'B' : 'A') + a.slice(-2);
    await expect(decryptConfig(key, flipped)).rejects.toThrow();
  });

  it.each([
    ['plain JSON is taken as an older plaintext backup', '{"format":"x"}', '{"format":"x"}'],
    ['"v1x" is not the tag', 'v1x.abc', 'v1x.abc'],
    ['four parts', 'v1.a.b.c', 'backup_ciphertext_malformed'],
    ['two parts', 'v1.abc', 'backup_ciphertext_malformed'],
  ])('%s', async (_name, text, want) => {
    const out = decryptConfig(key, text);
    if (want === 'backup_ciphertext_malformed') await expect(out).rejects.toThrow(want);
    else expect(await out).toBe(want);
  });

  it('takes the serial from the stableId', () => {
    expect(serialOf('VID_5D3E&PID_F001&SN_ABC123&MI_01')).toBe('ABC123');
    expect(serialOf('VID_5D3E&PID_F001')).toBeNull();
  });
});

describe('cloud backups of a simulated V3', () => {
  it('backs up, survives a change, restores what was backed up', async () => {
    await useAuthStore().login();
    const store = await connectedV3('CLOUD01');
    const backups = useCloudBackupStore();
    store.selectAllKeys(1);
    expect(await afterWrite(store, () => store.batchUpdateRt({ deadZone: 20 }))).toBe(20);
    expect(await store.saveConfig()).toBe(true);

    let t = performance.now();
    const made = await backups.createBackup('desk', store, 'v3');
    console.log(`cloud backup (V3, read macros + encrypt + upload): ${(performance.now() - t).toFixed(0)} ms`);
    expect(made).toMatchObject({ ok: true, macrosUnread: 0 });
    if (!made.ok) return;
    expect(made.entry).toMatchObject({ name: 'desk', productKey: 'v3', deviceSerial: 'CLOUD01' });
    expect(backups.backups[0]?.id).toBe(made.entry.id);
    // The server holds ciphertext only.
    const held = [...world.peers.support.backups.values()][0]?.get(made.entry.id);
    expect(String(held?.configJson)).toMatch(/^v1\./);
    expect(String(held?.configJson)).not.toContain('deadZone');

    expect(await afterWrite(store, () => store.batchUpdateRt({ deadZone: 45 }))).toBe(45);

    t = performance.now();
    const restored = await backups.restore(made.entry.id, store, 'v3');
    console.log(`cloud restore (download + decrypt + import + save): ${(performance.now() - t).toFixed(0)} ms`);
    expect(restored).toEqual({ ok: true, macros: 0 });
    expect(await deadZoneOfKey0(store)).toBe(20);
  }, 30000);

  it('refuses a backup of another model and leaves the device alone', async () => {
    await useAuthStore().login();
    const store = await connectedV3('CLOUD02');
    const backups = useCloudBackupStore();
    const made = await backups.createBackup('desk', store, 'v3');
    if (!made.ok) throw new Error(made.error);
    const before = await deadZoneOfKey0(store);
    expect(await backups.restore(made.entry.id, store, 'orlo')).toMatchObject({ ok: false, error: /product-mismatch/ });
    expect(await deadZoneOfKey0(store)).toBe(before);
  }, 30000);

  it('the quota error keeps the server text; rename, overwrite and delete reach the server', async () => {
    world.peers.support.state.quota = 1;
    await useAuthStore().login();
    const store = await connectedV3('CLOUD03');
    const backups = useCloudBackupStore();
    const first = await backups.createBackup('one', store, 'v3');
    expect(first.ok).toBe(true);
    const second = await backups.createBackup('two', store, 'v3');
    expect(second).toEqual({ ok: false, error: 'cloud_http_409: backup quota exceeded (1)' });
    if (!first.ok) return;
    await backups.rename(first.entry.id, 'renamed');
    expect(backups.backups[0]?.name).toBe('renamed');
    const over = await backups.overwrite(first.entry.id, store, 'v3');
    expect(over.ok).toBe(true);
    await backups.remove(first.entry.id);
    expect(backups.backups).toEqual([]);
    await backups.refresh();
    expect(backups.backups).toEqual([]);
  }, 30000);

  it('without a backup key nothing is uploaded; a restore without configJson is no-config', async () => {
    await useAuthStore().login();
    const store = await connectedV3('CLOUD04');
    const backups = useCloudBackupStore();
    world.peers.support.faults.fail('GET /api/backups/key', { status: 200, body: {} });
    expect(await backups.createBackup('x', store, 'v3')).toEqual({ ok: false, error: 'backup_key_unavailable' });
    expect(world.peers.support.log.some((l) => l.method === 'POST')).toBe(false);
    world.peers.support.faults.fail('GET /api/backups/9', { status: 200, body: { id: '9', name: 'x' } });
    expect(await backups.restore('9', store, 'v3')).toEqual({ ok: false, error: 'no-config' });
  }, 30000);
});
