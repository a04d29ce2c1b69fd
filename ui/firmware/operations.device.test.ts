// @vitest-environment node
// The firmware operations of the model stores against the device layer's simulated keypad units.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useConfirmStore } from '../services/confirm';
import { setSaveTextFile } from '../services/save-file';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import { useKivoV2Store } from '../stores/kivo-v2';
import { useProductV3Store } from '../stores/product-v3';
import { wasmApp, type WasmDevices } from '../testing/wasm-device';
import { readBackup } from './operations';
import { progressPercent, type FirmwareProgress } from './progress';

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

interface UnitState {
  role: string;
  productId: number;
  flashedVersion: string | null;
  bootloaderBoots: number;
}
interface Sim {
  Attach(model: string, options?: string): { index: number; stableId: string };
  UnitState(index: number): UnitState;
  FirmwareImage(pid: number, name: string, version: string, options?: string): string;
}
const sim = (d: WasmDevices) => d.sim as unknown as Sim;
const bytesOf = (b64: string) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));

async function oldV3(devices: WasmDevices, serial: string) {
  const unit = sim(devices).Attach('v3', JSON.stringify({ serial, firmware: '1.0.6' }));
  await useDeviceRuntimeStore().ensureLoaded();
  await useDevicesStore().refresh();
  const store = useProductV3Store();
  store.activeStableId = unit.stableId;
  await until('connected', () => store.isConnected);
  await until('configuration', () => store.workingConfig);
  return { store, unit };
}

const saved: { name: string; text: string }[] = [];
beforeEach(() => {
  saved.length = 0;
  setSaveTextFile((name, text) => {
    saved.push({ name, text });
    return Promise.resolve(true);
  });
});
afterEach(() => {
  setSaveTextFile(null);
  // The simulated units outlive a test; its stores must not connect to the next test's units.
  for (const store of [useProductV3Store(), useKivoV2Store(), useDevicesStore()]) store.$dispose();
});

describe('upgrading firmware from the application', { timeout: 30000 }, () => {
  it('blocks an image of another model before the device is touched', async () => {
    const devices = await wasmApp();
    const { store, unit } = await oldV3(devices, 'FW1');
    expect(store.fwUpgradeRequired).toBe(true);
    const orlo = bytesOf(sim(devices).FirmwareImage(0xf00a, 'Orlo', '1.0.8', JSON.stringify({ format: 'bin' })));
    devices.calls.length = 0;
    const confirm = useConfirmStore();
    const running = store.upgradeFirmware(orlo, false);
    const dialog = await until('the blocking dialog', () => confirm.pending);
    expect(dialog.title).toBe('已阻止烧录：固件型号不匹配');
    expect(dialog.paragraphs[0]).toBe('这个固件是给「Orlo」的，但当前设备是「Kivo V3」。');
    confirm.accept();
    expect(await running).toBe(false);
    expect(devices.calls.filter((c) => /^(Reboot|Erase|Upload)/.test(c))).toEqual([]);
    expect(sim(devices).UnitState(unit.index)).toMatchObject({ role: 'application', flashedVersion: '1.0.6' });
  });

  it('backs the configuration up, flashes through the bootloader, and the device comes back newer', async () => {
    const devices = await wasmApp();
    {
      const { store, unit } = await oldV3(devices, 'FW2');
      const image = bytesOf(sim(devices).FirmwareImage(0xf00c, 'Kivo V3', '1.0.8', JSON.stringify({ size: 20000 })));
      const seen: number[] = [];
      const stop = setInterval(() => {
        const p = store.activeSession?.firmwareUploadProgress as FirmwareProgress | null;
        if (p) seen.push(progressPercent(p));
      }, 5);
      const ok = await store.upgradeFirmware(image, true);
      clearInterval(stop);
      expect(store.activeSession?.commandError ?? null).toBeNull();
      expect(ok).toBe(true);
      expect(devices.calls.filter((c) => /^(Reboot|Upload)/.test(c))).toEqual([
        'RebootKivoV3ToBootloaderAsync',
        'UploadKivoV3FirmwareAsync',
      ]);
      expect(store.activeSession?.firmwareUploadProgress).toMatchObject({ done: true, message: '完成！设备已重启。' });
      expect(seen[0]).toBe(5);
      expect(seen.every((v, i) => i === 0 || v >= (seen[i - 1] ?? 0))).toBe(true);
      // The backup went to the saver and stays for the offer to restore it.
      expect(saved).toHaveLength(1);
      expect(JSON.parse(saved[0]?.text ?? '{}')).toMatchObject({ format: 'veltrix-device-config', product: 'v3' });
      expect(readBackup(unit.stableId)?.text).toBe(saved[0]?.text);
      const state = await until('the new application', () => {
        const s = sim(devices).UnitState(unit.index);
        return s.role === 'application' && s;
      });
      expect(state.flashedVersion).toBe('1.0.8');
      expect(state.bootloaderBoots).toBe(1);
    }
  });

  it('keeps a flashed device awaited while it restarts, so the views do not move to another keypad', async () => {
    const devices = await wasmApp();
    const other = sim(devices).Attach('v3', JSON.stringify({ serial: 'OTHER' }));
    // Off the bus for a while after each reset, as a real keypad is.
    const unit = sim(devices).Attach('v3', JSON.stringify({ serial: 'FW4', firmware: '1.0.6', reenumerateMs: 600 }));
    await useDeviceRuntimeStore().ensureLoaded();
    const list = useDevicesStore();
    await list.refresh();
    const store = useProductV3Store();
    store.activeStableId = unit.stableId;
    await until('configuration', () => store.workingConfig);
    const image = bytesOf(sim(devices).FirmwareImage(0xf00c, 'Kivo V3', '1.0.8', JSON.stringify({ format: 'bin' })));
    expect(await store.upgradeFirmware(image, false)).toBe(true);
    await list.refresh();
    const ids = () => list.uniqueDevices.map((d) => d.raw.stableId).filter((i) => /SN_(OTHER|FW4)$/.test(i));
    expect(ids()).toEqual([other.stableId]);
    expect(list.awaitingReturn).toEqual([unit.stableId]);
    await until('the device listed again', () => ids().includes(unit.stableId));
    await until(
      'connected on the new firmware',
      () => store.isConnected && store.lastPing?.firmwareVersion === '1.0.8',
    );
    expect(list.awaitingReturn).toEqual([]);
    expect(store.fwUpgradeRequired).toBe(false);
  });

  it('refuses a second start while one runs, and without a session', async () => {
    const devices = await wasmApp();
    const { store } = await oldV3(devices, 'FW3');
    const image = bytesOf(sim(devices).FirmwareImage(0xf00c, 'Kivo V3', '1.0.8'));
    const first = store.upgradeFirmware(image, true);
    expect(await store.upgradeFirmware(image, true)).toBe(false);
    const ok = await first;
    expect(store.activeSession?.commandError ?? null).toBeNull();
    expect(ok).toBe(true);
    expect(await store.upgradeFirmware(image, true)).toBe(false);
    expect(store.activeSession?.commandError).toBe('尚未连接，无法升级固件');
    expect(devices.calls.filter((c) => c === 'UploadKivoV3FirmwareAsync')).toHaveLength(1);
  });
});

describe('uploading to a device waiting in its bootloader', { timeout: 30000 }, () => {
  it('writes a V2 image through the V2 bootloader, which then runs it', async () => {
    const devices = await wasmApp();
    const unit = sim(devices).Attach('v2', JSON.stringify({ serial: 'BL1', firmware: null }));
    await useDeviceRuntimeStore().ensureLoaded();
    await useDevicesStore().refresh();
    expect(sim(devices).UnitState(unit.index)).toMatchObject({ role: 'bootloader', productId: 0xf003 });
    const store = useKivoV2Store();
    const image = bytesOf(sim(devices).FirmwareImage(0xf004, 'Kivo V2', '1.3.0'));
    expect(await store.uploadFirmwareInBlMode(unit.stableId, image, true)).toBe(true);
    expect(store.sessions[unit.stableId]?.firmwareUploadProgress).toMatchObject({
      done: true,
      message: '完成！设备已重启回 user-app。',
    });
    const state = await until('the application', () => {
      const s = sim(devices).UnitState(unit.index);
      return s.role === 'application' && s;
    });
    expect(state).toMatchObject({ productId: 0xf004, flashedVersion: '1.3.0' });
  });
});

describe('bootloader update through the application', { timeout: 30000 }, () => {
  async function v3(devices: WasmDevices, serial: string) {
    const unit = sim(devices).Attach('v3', JSON.stringify({ serial }));
    await useDeviceRuntimeStore().ensureLoaded();
    await useDevicesStore().refresh();
    const store = useProductV3Store();
    store.activeStableId = unit.stableId;
    await until('connected', () => store.isConnected);
    return store;
  }
  const blImage = (d: WasmDevices, pid: number) =>
    bytesOf(sim(d).FirmwareImage(pid, 'Kivo V3', '3.1.0', JSON.stringify({ format: 'bin', size: 32768 })));

  it.each([
    ["another model's bootloader is blocked", 'orlo', '已阻止烧录：固件型号不匹配', true],
    ['a bootloader without a model block needs consent; declined', 'none', '确认升级 Bootloader', false],
  ])('%s and nothing is sent', async (_, kind, title, accept) => {
    const devices = await wasmApp();
    const store = await v3(devices, `BLU-${kind}`);
    const bytes = kind === 'orlo' ? blImage(devices, 0xf009) : new Uint8Array(8192).fill(0x11);
    devices.calls.length = 0;
    const confirm = useConfirmStore();
    const running = store.uploadBl(bytes);
    const dialog = await until('the dialog', () => confirm.pending);
    expect(dialog.title).toBe(title);
    if (accept) confirm.accept();
    else confirm.cancel();
    expect(await running).toBe(false);
    expect(devices.calls.filter((c) => /BlAsync$/.test(c))).toEqual([]);
    expect((await store.refreshPing())?.bootloaderVersion).not.toBe('3.1.0');
  });

  it('writes a bootloader whose model block names this model, reporting what was sent', async () => {
    const devices = await wasmApp();
    const store = await v3(devices, 'BLU1');
    const seen: unknown[] = [];
    const stop = setInterval(() => seen.push(store.activeSession?.blOtaProgress), 5);
    expect(await store.uploadBl(blImage(devices, 0xf00b))).toBe(true);
    clearInterval(stop);
    expect(useConfirmStore().pending).toBeNull();
    // What the poll read from the device layer, between the page's own first and last records.
    const polled = seen.filter((p) => p && !['Preparing', 'Done'].includes((p as { stage: string }).stage));
    expect(polled.length).toBeGreaterThan(0);
    expect(polled.every((p) => (p as { sent: number }).sent > 0)).toBe(true);
    // The keypad restarts on its new bootloader; the page connects it again.
    await until('reconnected on the new bootloader', () => store.isConnected && store.lastPing?.bootloaderVersion);
    expect(store.lastPing?.bootloaderVersion).toBe('3.1.0');
  });
});
