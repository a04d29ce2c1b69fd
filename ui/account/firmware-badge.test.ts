// @vitest-environment node
// The badge's firmware upgrade from the support peer into a simulated V3: the image is fetched and
// verified before the device is touched, a cloud backup goes first when asked, and the version the
// device reports afterwards is read back.
import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setSaveTextFile } from '../services/save-file';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useProductV3Store } from '../stores/product-v3';
import { wasmApp, type WasmDevices } from '../testing/wasm-device';
import { upgradeFromCloud, type CloudUpgradeStage } from './firmware-badge';
import { useAuthStore } from './stores/auth';
import { useFirmwareUpdateStore, type FirmwareRecord } from './stores/firmware-update';
import { accountWorld, type AccountWorld } from './test-peers';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until<T>(what: string, probe: () => T | null | undefined | false, limitMs = 15000): Promise<T> {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

interface Sim {
  Attach(model: string, options?: string): { index: number; stableId: string };
  UnitState(index: number): { role: string; flashedVersion: string | null; bootloaderBoots: number };
  FirmwareImage(pid: number, name: string, version: string, options?: string): string;
}
const bytesOf = (b64: string) => new Uint8Array(Buffer.from(b64, 'base64'));
const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');

let world: AccountWorld;
let devices: WasmDevices;
const saved: string[] = [];
beforeEach(async () => {
  world = await accountWorld();
  devices = await wasmApp();
  saved.length = 0;
  setSaveTextFile((_name, text) => {
    saved.push(text);
    return Promise.resolve(true);
  });
});
afterEach(async () => {
  setSaveTextFile(null);
  // The simulated units outlive a test; its stores must not keep connecting to the next test's units.
  for (const store of [useProductV3Store(), useDevicesStore()]) store.$dispose();
  await world.close();
});

const sim = () => devices.sim as unknown as Sim;

async function connectedV3(serial: string) {
  const unit = sim().Attach('v3', JSON.stringify({ serial, firmware: '1.2.3' }));
  await useDeviceRuntimeStore().ensureLoaded();
  await useDevicesStore().refresh();
  const store = useProductV3Store();
  store.activeStableId = unit.stableId;
  await until('connected', () => store.isConnected);
  await until('configuration', () => store.workingConfig);
  return { store, unit };
}

/** Publishes `version` on the peer, served from /fw/…; the image inside says `imageVersion`. */
function publish(version: string, options: { imageVersion?: string; sha256?: string | null; mode?: string } = {}) {
  const bytes = bytesOf(
    sim().FirmwareImage(0xf00c, 'Kivo V3', options.imageVersion ?? version, JSON.stringify({ format: 'bin' })),
  );
  const path = `/fw/kivo-v3-${version}.bin`;
  world.peers.support.state.files[path] = { bytes, ...(options.mode ? { mode: options.mode as 'stall' } : {}) };
  const record: FirmwareRecord = {
    version,
    downloadUrl: path,
    label: 'Kivo V3',
    ...(options.sha256 === null ? {} : { checksum: { sha256: options.sha256 ?? sha(bytes) } }),
  };
  world.peers.support.state.firmware['firmware/Kivo-v3'] = record;
  return record;
}

const touched = () => devices.calls.filter((c) => /^(Reboot|Upload|Erase)/.test(c));

describe('the badge upgrade from the support server', { timeout: 60000 }, () => {
  it('downloads and verifies before the reboot, backs up to the cloud, flashes, and reads the new version', async () => {
    await useAuthStore().login();
    const { store, unit } = await connectedV3('BADGE1');
    expect(store.activeSession?.lastPing?.firmwareVersion).toBe('1.2.3');
    publish('1.2.4');
    const fw = useFirmwareUpdateStore();
    await fw.fetchLatest('Kivo-v3');
    expect(fw.isOutdated('Kivo-v3', '1.2.3')).toBe(true);

    const stages: CloudUpgradeStage[] = [];
    let touchedBeforeFlash: string[] | null = null;
    const outcome = await upgradeFromCloud({
      record: fw.latestFor('Kivo-v3') as FirmwareRecord,
      store,
      productKey: 'v3',
      cloudBackupName: 'before 1.2.4',
      confirmTimeoutMs: 20000,
      onStage: (s) => {
        stages.push(s);
        if (s === 'flashing') touchedBeforeFlash = touched();
      },
    });
    expect(outcome).toEqual({ kind: 'done', version: '1.2.4' });
    expect(stages).toEqual(['downloading', 'backingUp', 'flashing', 'confirming']);
    expect(touchedBeforeFlash).toEqual([]);
    expect(world.peers.support.log.map((l) => `${l.method} ${l.path}`)).toContain('GET /fw/kivo-v3-1.2.4.bin');
    expect(sim().UnitState(unit.index)).toMatchObject({ role: 'application', flashedVersion: '1.2.4' });

    // The cloud backup holds the configuration of the old firmware; the flash kept its local one too.
    const [userBackups] = [...world.peers.support.backups.values()];
    const entries = [...(userBackups?.values() ?? [])];
    expect(entries).toHaveLength(1);
    expect(entries[0]).toMatchObject({ name: 'before 1.2.4', productKey: 'v3', firmwareVersion: '1.2.3' });
    expect(String(entries[0]?.configJson)).toMatch(/^v1\./);
    expect(saved).toHaveLength(1);
    expect(JSON.parse(saved[0] ?? '{}')).toMatchObject({ format: 'veltrix-device-config', product: 'v3' });
  });

  it.each([
    ['a record without a checksum', { sha256: null }, 'sha256_missing', false],
    ['a checksum of other bytes', { sha256: 'ab'.repeat(32) }, 'sha256_mismatch', true],
    ['a file the server does not have', { missing: true }, 'HTTP 404', true],
  ])('refuses %s and leaves the device alone', async (_what, opts, error, fetched) => {
    const { store, unit } = await connectedV3('BADGE2');
    const before = sim().UnitState(unit.index);
    const record = publish('1.2.4', opts as { sha256?: string | null });
    if ('missing' in opts) world.peers.support.state.files = {};
    const outcome = await upgradeFromCloud({ record, store, productKey: 'v3', cloudBackupName: null });
    expect(outcome).toMatchObject({ kind: 'failed', stage: 'downloading', error, deviceTouched: false });
    expect(world.peers.support.log.some((l) => l.path === record.downloadUrl)).toBe(fetched);
    expect(touched()).toEqual([]);
    expect(saved).toEqual([]);
    expect(sim().UnitState(unit.index)).toEqual(before);
  });

  it('stops before the flash when the cloud backup is refused', async () => {
    await useAuthStore().login();
    world.peers.support.state.quota = 0;
    const { store } = await connectedV3('BADGE3');
    const record = publish('1.2.4');
    const outcome = await upgradeFromCloud({ record, store, productKey: 'v3', cloudBackupName: 'x' });
    expect(outcome).toMatchObject({ kind: 'failed', stage: 'backingUp', deviceTouched: false });
    expect(outcome.kind === 'failed' && outcome.error).toContain('quota');
    expect(touched()).toEqual([]);
  });

  it('cancelled while the download stalls, nothing reaches the device', async () => {
    const { store } = await connectedV3('BADGE4');
    const record = publish('1.2.4', { mode: 'stall' });
    const abort = new AbortController();
    const running = upgradeFromCloud({ record, store, productKey: 'v3', cloudBackupName: null, signal: abort.signal });
    await until('the download started', () => world.peers.support.log.some((l) => l.path === record.downloadUrl));
    abort.abort();
    expect(await running).toEqual({ kind: 'cancelled' });
    expect(touched()).toEqual([]);
  });

  it('says so when the device comes back with another version than the record promised', async () => {
    const { store } = await connectedV3('BADGE5');
    const record = publish('1.2.5', { imageVersion: '1.2.4' });
    const outcome = await upgradeFromCloud({
      record,
      store,
      productKey: 'v3',
      cloudBackupName: null,
      confirmTimeoutMs: 20000,
    });
    expect(outcome).toEqual({ kind: 'mismatch', reported: '1.2.4', expected: '1.2.5' });
  });
});
