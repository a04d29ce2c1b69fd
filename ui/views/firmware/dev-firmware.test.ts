// The developer view's firmware entries: a picked image passes the upgrade screens' checks and the
// critical confirmation; cloud images are verified before anything reaches the device.
import { createHash } from 'node:crypto';
import { afterEach, describe, expect, it } from 'vitest';
import type { DOMWrapper } from '@vue/test-utils';

type Card = Pick<DOMWrapper<Element>, 'get' | 'find'>;
import { setWebClient, type WebRequest } from '../../account/web-client';
import { useConfirmStore } from '../../services/confirm';
import { useToastStore } from '../../services/toast';
import { useDevicesStore } from '../../stores/devices';
import { useSettingsStore } from '../../stores/settings';
import { useProductV3Store } from '../../stores/product-v3';
import { record, simLayer, type DeviceSimulator } from '../../testing/fake-device-runtime';
import { advance, mountedAppPerTest, openApp } from '../../testing/app-harness';

let sim: DeviceSimulator;
mountedAppPerTest((s) => (sim = s));
afterEach(() => setWebClient(null));

const V3 = 'VID_5D3E&PID_F00C&SN_A';

/** An ARM application image with a model block: clean for the light checks. */
function image(pid: number, name: string, size = 8192): Uint8Array {
  const b = new Uint8Array(size);
  const v = new DataView(b.buffer);
  v.setUint32(0, 0x20001000, true);
  v.setUint32(4, 0x08008101, true);
  const block = 0x200;
  b.set([0x50, 0x52, 0x49, 0x44], block);
  v.setUint16(block + 4, pid, true);
  v.setUint16(block + 6, ~pid & 0xffff, true);
  b.set(new TextEncoder().encode(name), block + 8);
  return b;
}
const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');
const deviceWrites = () => sim.calls.filter((c) => /^(Reboot|Upload|Erase)/.test(c));

async function openDeveloper() {
  useSettingsStore().developerMode = true;
  const dev = sim.add(record(0xf00c, 'A'), { firmwareVersion: '1.2.0', bootloaderVersion: '2.0.0' });
  dev.working = { deviceName: 'Kivo V3', layerCount: 1, currentProfile: 0, layers: [simLayer(0, 7, 'v3', 10)] };
  dev.deviceName = 'Kivo V3';
  const app = await openApp(`/v3/${V3}/developer`, 2500);
  return app;
}

/** Ticks the card's acknowledgement and holds its button for the full two seconds. */
async function holdConfirm(card: Card) {
  await card.get('[data-testid=ack]').setValue(true);
  await card.get('[data-testid=hold-button]').trigger('keydown', { key: ' ' });
  await advance(2100);
}

async function pick(card: Card, bytes: Uint8Array, name: string) {
  const input = card.get('[data-testid=fw-file]');
  // jsdom's File cannot give its bytes back; the card reads only these two members.
  const file = { name, arrayBuffer: () => Promise.resolve(bytes.buffer) };
  Object.defineProperty(input.element, 'files', { value: [file], configurable: true });
  await input.trigger('change');
  await advance(50);
}

/** Records what reaches the store's firmware write; the transfer itself is the store's own test. */
function recordUpgrades() {
  const store = useProductV3Store();
  const real = store.upgradeFirmware;
  const calls: { bytes: Uint8Array; isHex: boolean }[] = [];
  return {
    calls,
    /** Every call goes through the real operation (its model check, then the device). */
    passThrough() {
      store.upgradeFirmware = (bytes: Uint8Array, isHex: boolean, skip?: boolean) => {
        calls.push({ bytes, isHex });
        return real(bytes, isHex, skip);
      };
    },
    /** Every call reports a transfer half done and then succeeds. */
    succeed() {
      store.upgradeFirmware = async (bytes: Uint8Array, isHex: boolean) => {
        calls.push({ bytes, isHex });
        store.patch(V3, {
          isUploadingFirmware: true,
          firmwareUploadProgress: { stage: 'Downloading', current: 50, total: 100 },
        });
        await advance(300);
        store.patch(V3, { isUploadingFirmware: false });
        return true;
      };
    },
  };
}

describe('developer view firmware entries', () => {
  it('lists upload firmware, upload bootloader, cloud firmware and cloud bootloader as critical cards', async () => {
    const { w } = await openDeveloper();
    for (const id of ['dev-fwUpload', 'dev-blUpload', 'dev-cloudFw', 'dev-cloudBl']) {
      const card = w.get(`[data-testid=${id}]`);
      expect(card.classes()).toContain('critical');
      expect(card.find('[data-testid=hold-button]').exists()).toBe(true);
    }
    expect(w.get('[data-testid=dev-fwUpload] h2').text()).toContain('上传固件');
  });
});

describe('upload firmware', () => {
  it('writes the picked image after the acknowledgement and hold, showing the transfer progress', async () => {
    const { w } = await openDeveloper();
    const upgrades = recordUpgrades();
    upgrades.succeed();
    const card = w.get('[data-testid=dev-fwUpload]');
    const hold = () => card.get('[data-testid=hold-button]');
    expect(hold().attributes('disabled')).toBeDefined();
    const bytes = image(0xf00c, 'Kivo V3');
    await pick(card, bytes, 'v3.bin');
    expect(card.get('[data-testid=fw-checks]').text()).toContain('校验通过');
    // Released early: nothing is written.
    await card.get('[data-testid=ack]').setValue(true);
    await hold().trigger('keydown', { key: ' ' });
    await advance(1000);
    await hold().trigger('keyup', { key: ' ' });
    await advance(1500);
    expect(upgrades.calls).toEqual([]);

    await card.get('[data-testid=hold-button]').trigger('keydown', { key: ' ' });
    await advance(2050);
    expect(upgrades.calls).toEqual([{ bytes, isHex: false }]);
    expect(card.get('[data-testid=fw-progress-text]').text()).toBe('传输中 50/100');
    expect(card.get('[data-testid=fw-progress] [role=progressbar]').attributes('aria-valuenow')).toBe('38');
    await advance(400);
    expect(useToastStore().toasts.at(-1)?.message).toBe('固件已烧录，设备正在重启');
  });

  it('needs the warnings acknowledged before the hold can start', async () => {
    const { w } = await openDeveloper();
    const upgrades = recordUpgrades();
    upgrades.succeed();
    const card = w.get('[data-testid=dev-fwUpload]');
    // 3 KB, first word not a RAM address, byte 0 not a jump: two warnings.
    await pick(card, new Uint8Array(3 * 1024).fill(0x11), 'odd.bin');
    expect(card.get('[data-testid=fw-warnings]').text()).toContain('无法识别架构（byte0 = 0x11）');
    // The critical box stays locked until the image's warnings are acknowledged.
    expect(card.get('[data-testid=ack]').attributes('disabled')).toBeDefined();
    expect(card.get('[data-testid=hold-button]').attributes('disabled')).toBeDefined();
    await card.get('[data-testid=fw-ack]').setValue(true);
    await holdConfirm(card);
    expect(upgrades.calls).toHaveLength(1);
  });

  it('an image too small to be firmware cannot be started at all', async () => {
    const { w } = await openDeveloper();
    const card = w.get('[data-testid=dev-fwUpload]');
    await pick(card, new Uint8Array(4), 'tiny.bin');
    expect(card.get('[data-testid=fw-errors]').text()).toContain('文件太小（4 字节）');
    await card.get('[data-testid=ack]').setValue(true);
    expect(card.get('[data-testid=hold-button]').attributes('disabled')).toBeDefined();
  });

  it('an image of another model is blocked by the store before the device is touched', async () => {
    const { w } = await openDeveloper();
    const upgrades = recordUpgrades();
    upgrades.passThrough();
    const card = w.get('[data-testid=dev-fwUpload]');
    const orlo = image(0xf00a, 'Orlo');
    await pick(card, orlo, 'orlo.bin');
    await holdConfirm(card);
    expect(upgrades.calls).toEqual([{ bytes: orlo, isHex: false }]);
    const confirm = useConfirmStore();
    expect(confirm.pending?.title).toBe('已阻止烧录：固件型号不匹配');
    confirm.accept();
    await advance(50);
    expect(deviceWrites()).toEqual([]);
    expect(useProductV3Store().activeSession?.isUploadingFirmware).toBe(false);
  });
});

interface Published {
  requests: string[];
}

/** A support server with one record per kind; `files` are its downloads. */
function supportServer(records: Record<string, object>, files: Record<string, Uint8Array>): Published {
  const requests: string[] = [];
  const json = (v: unknown) => new TextEncoder().encode(JSON.stringify(v));
  setWebClient((req: WebRequest) => {
    const path = new URL(req.url).pathname;
    requests.push(path);
    const m = /^\/api\/(firmware|bootloader)\/devices\/([^/]+)\/latest-version$/.exec(path);
    const body = m ? records[`${m[1]}/${decodeURIComponent(m[2] ?? '')}`] : undefined;
    if (m && body) return Promise.resolve({ status: 200, headers: [], body: json(body) });
    const file = files[path];
    if (file) return Promise.resolve({ status: 200, headers: [], body: file });
    return Promise.resolve({ status: 404, headers: [], body: new Uint8Array() });
  });
  return { requests };
}

/** Runs timers until `probe` holds: SHA-256 digests finish outside the fake clock. */
async function until(probe: () => boolean) {
  for (let i = 0; i < 200 && !probe(); i++) {
    await new Promise((r) => queueMicrotask(() => r(null)));
    await advance(10);
  }
  expect(probe()).toBe(true);
}

describe('cloud firmware', () => {
  const fw = image(0xf00c, 'Kivo V3');
  it.each([
    ['a record without a SHA-256', {}, '云端记录没有 SHA-256 校验值，已拒绝', false],
    ['a checksum of other bytes', { checksum: { sha256: 'ab'.repeat(32) } }, '下载内容与 SHA-256 校验值不符', true],
  ])('refuses %s before any device call', async (_what, extra, text, downloaded) => {
    const { w } = await openDeveloper();
    const upgrades = recordUpgrades();
    upgrades.passThrough();
    const server = supportServer(
      { 'firmware/Kivo-v3': { version: '1.2.4', label: 'Kivo V3', downloadUrl: '/fw/v3-1.2.4.bin', ...extra } },
      { '/fw/v3-1.2.4.bin': fw },
    );
    const card = w.get('[data-testid=dev-cloudFw]');
    await card.get('[data-testid=cloud-fetch]').trigger('click');
    await until(() => card.find('[data-testid=cloud-note]').exists());
    expect(card.get('[data-testid=cloud-note]').text()).toContain(text);
    expect(server.requests.includes('/fw/v3-1.2.4.bin')).toBe(downloaded);
    await card.get('[data-testid=ack]').setValue(true);
    expect(card.get('[data-testid=hold-button]').attributes('disabled')).toBeDefined();
    expect(upgrades.calls).toEqual([]);
    expect(deviceWrites()).toEqual([]);
  });

  it('shows the version found against the device and writes the verified image', async () => {
    const { w } = await openDeveloper();
    const upgrades = recordUpgrades();
    upgrades.succeed();
    const server = supportServer(
      {
        'firmware/Kivo-v3': {
          version: '1.2.4',
          label: 'Kivo V3',
          downloadUrl: '/fw/v3-1.2.4.bin',
          checksum: { sha256: sha(fw) },
        },
      },
      { '/fw/v3-1.2.4.bin': fw },
    );
    const card = w.get('[data-testid=dev-cloudFw]');
    await card.get('[data-testid=cloud-fetch]').trigger('click');
    await until(() => card.find('[data-testid=cloud-versions]').exists());
    expect(server.requests[0]).toBe('/api/firmware/devices/Kivo-v3/latest-version');
    expect(card.get('[data-testid=cloud-versions]').text()).toContain('云端 1.2.4 · 本机 1.2.0');
    expect(card.get('[data-testid=fw-file-name]').text()).toContain('Kivo V3 1.2.4（云端）');
    expect(card.get('[data-testid=fw-checks]').text()).toContain('校验通过');
    await holdConfirm(card);
    expect(upgrades.calls).toEqual([{ bytes: fw, isHex: false }]);
  });
});

describe('cloud bootloader', () => {
  it('fetches the bootloader kind, verifies it and hands it to the store write', async () => {
    const { w } = await openDeveloper();
    const bl = image(0xf00b, 'Kivo V3', 4096);
    supportServer(
      {
        'bootloader/Kivo-v3': {
          version: '2.1.0',
          label: 'Kivo V3 BL',
          downloadUrl: '/bl/v3-2.1.0.bin',
          checksum: { sha256: sha(bl) },
        },
      },
      { '/bl/v3-2.1.0.bin': bl },
    );
    const written: Uint8Array[] = [];
    useProductV3Store().uploadBl = (bytes: Uint8Array) => {
      written.push(bytes);
      return Promise.resolve(true);
    };
    const card = w.get('[data-testid=dev-cloudBl]');
    expect(card.get('[data-testid=hold-button]').attributes('disabled')).toBeDefined();
    await card.get('[data-testid=cloud-fetch]').trigger('click');
    await until(() => card.find('[data-testid=cloud-versions]').exists());
    expect(card.get('[data-testid=cloud-versions]').text()).toContain('云端 2.1.0 · 本机 2.0.0');
    await holdConfirm(card);
    expect(written).toEqual([bl]);
    expect(useToastStore().toasts.at(-1)?.message).toBe('Bootloader 已更新');
  });
});

describe('an upgrade started from the developer view', () => {
  it('is what the bootloader view of the same keypad shows instead of its own controls', async () => {
    const { w, router } = await openDeveloper();
    const store = useProductV3Store();
    let finish: (ok: boolean) => void = () => undefined;
    // The store's record while its flash runs: uploading, the keypad now in its bootloader.
    store.upgradeFirmware = () => {
      store.patch(V3, {
        isUploadingFirmware: true,
        firmwareUploadProgress: { stage: 'Downloading', current: 10, total: 40 },
      });
      sim.unplug(V3);
      sim.add(record(0xf00b, 'A'));
      return new Promise<boolean>((resolve) => (finish = resolve));
    };
    const card = w.get('[data-testid=dev-fwUpload]');
    await pick(card, image(0xf00c, 'Kivo V3'), 'v3.bin');
    await holdConfirm(card);
    void useDevicesStore().refresh();
    await advance(500);
    // The keypad's own route stays while it is away being flashed.
    expect(router.currentRoute.value.params.stableId).toBe(V3);
    void router.push('/bl/VID_5D3E&PID_F00B&SN_A');
    await advance(100);
    expect(w.get('[data-testid=bl-foreign]').text()).toContain('传输中 10/40');
    expect(w.find('[data-testid=fw-start]').exists()).toBe(false);
    finish(true);
  });
});
