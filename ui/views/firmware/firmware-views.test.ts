import { describe, expect, it, vi } from 'vitest';
import { useConfirmStore } from '../../services/confirm';
import { useToastStore } from '../../services/toast';
import { useSettingsStore } from '../../stores/settings';
import { useDevicesStore } from '../../stores/devices';
import { useKivoV2Store } from '../../stores/kivo-v2';
import { useProductV3Store } from '../../stores/product-v3';
import { record, simLayer, type DeviceSimulator } from '../../testing/fake-device-runtime';
import { advance, mountedAppPerTest, openApp } from '../../testing/app-harness';

let sim: DeviceSimulator;
mountedAppPerTest((s) => (sim = s));

/** An ARM application image with a model block: what the checks pass as clean. */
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

async function pick(w: Awaited<ReturnType<typeof openApp>>['w'], bytes: Uint8Array, name: string) {
  const input = w.get('[data-testid=fw-file]');
  // jsdom's File cannot give its bytes back; the view reads only these two members.
  const file = { name, arrayBuffer: () => Promise.resolve(bytes.buffer) };
  Object.defineProperty(input.element, 'files', { value: [file], configurable: true });
  await input.trigger('change');
  await advance(50);
}

describe('bootloader view after its own flash', () => {
  const BL = 'VID_5D3E&PID_F009&SN_B';
  it.each([
    ['comes back late: the view waits for it instead of opening the other keypad', 3000],
    ['never comes back: after the wait the view moves to the other keypad', null],
  ])('the Orlo %s', async (_, backAfterMs) => {
    sim.add(record(0xf00c, 'A'));
    sim.add(record(0xf009, 'B'));
    const { w, router } = await openApp(`/bl/${BL}`, 1000);
    const store = useProductV3Store();
    // The transfer itself is the device layer's (covered against its simulated units); here the
    // unit restarts and is found gone before the upload's session is closed.
    store.uploadFirmwareInBlMode = async (id: string) => {
      sim.unplug(id);
      await useDevicesStore().refresh();
      await advance(100);
      return true;
    };
    await pick(w, image(0xf00a, 'Orlo'), 'orlo.bin');
    expect(w.get('[data-testid=fw-checks]').text()).toContain('固件校验通过');
    await w.get('[data-testid=fw-start]').trigger('click');
    await advance(10);
    useConfirmStore().accept();
    await advance(2000);
    expect(router.currentRoute.value.params.stableId).toBe(BL);
    if (backAfterMs !== null) {
      sim.add(record(0xf00a, 'B'), { plugged: false });
      await advance(backAfterMs);
      expect(router.currentRoute.value.params.stableId).toBe(BL);
      sim.plug('VID_5D3E&PID_F00A&SN_B');
      // The host's hot-plug event makes the page list again.
      void useDevicesStore().refresh();
      await advance(500);
    } else {
      await advance(25000);
    }
    expect(router.currentRoute.value.params.stableId).toBe(
      backAfterMs === null ? 'VID_5D3E&PID_F00C&SN_A' : 'VID_5D3E&PID_F00A&SN_B',
    );
  });
});

describe('bootloader view, a unit slow to come back', () => {
  it('finds it by listing again, without a hot-plug event, well before the wait ends', async () => {
    const BL = 'VID_5D3E&PID_F003&SN_C';
    const APP = 'VID_5D3E&PID_F004&SN_C';
    sim.add(record(0xf00c, 'A'));
    sim.add(record(0xf003, 'C'));
    sim.add(record(0xf004, 'C'), { plugged: false });
    const { w, router } = await openApp(`/bl/${BL}`, 1000);
    const store = useKivoV2Store();
    store.uploadFirmwareInBlMode = async (id: string) => {
      sim.unplug(id);
      await useDevicesStore().refresh();
      return true;
    };
    await pick(w, image(0xf004, 'Kivo V2'), 'v2.bin');
    await w.get('[data-testid=fw-start]').trigger('click');
    await advance(10);
    useConfirmStore().accept();
    await advance(2000);
    expect(router.currentRoute.value.params.stableId).toBe(BL);
    // Back as its application 2 s after the upload; the page is not told.
    sim.plug(APP);
    await advance(2500);
    expect(router.currentRoute.value.params.stableId).toBe(APP);
  });
});

describe('bootloader update entry', () => {
  const V3 = 'VID_5D3E&PID_F00C&SN_A';
  async function open(view: 'advanced' | 'developer') {
    useSettingsStore().developerMode = view === 'developer';
    const dev = sim.add(record(0xf00c, 'A'));
    dev.working = { deviceName: 'Sim', layerCount: 1, currentProfile: 0, layers: [simLayer(0, 7, 'v3', 10)] };
    const app = await openApp(`/v3/${V3}/${view}`, 2500);
    const written: Uint8Array[] = [];
    // The write is the store's (covered against the simulated units); here what reaches it.
    useProductV3Store().uploadBl = (bytes: Uint8Array) => {
      written.push(bytes);
      return Promise.resolve(true);
    };
    return { ...app, written };
  }
  async function pickBl(w: Awaited<ReturnType<typeof openApp>>['w'], bytes: Uint8Array) {
    const input = w.get('[data-testid=bl-file]');
    const file = { name: 'v3-bl.bin', arrayBuffer: () => Promise.resolve(bytes.buffer) };
    Object.defineProperty(input.element, 'files', { value: [file], configurable: true });
    await input.trigger('change');
    await advance(50);
  }

  it('the advanced view writes the picked file only after its confirmation, which names the risk', async () => {
    const { w, written } = await open('advanced');
    const card = w.get('[data-testid=bl-upgrade]');
    expect(card.get('[data-testid=bl-start]').attributes('disabled')).toBeDefined();
    const bytes = image(0xf00b, 'Kivo V3', 4096);
    await pickBl(w, bytes);
    expect(card.get('[data-testid=bl-file-name]').text()).toBe('v3-bl.bin（4.0 KB）');
    const confirm = useConfirmStore();
    await card.get('[data-testid=bl-start]').trigger('click');
    await advance(10);
    expect(confirm.pending?.title).toBe('确认升级 Bootloader');
    expect(confirm.pending?.paragraphs.join('\n')).toContain('最后的提交阶段（1–2 秒）');
    confirm.cancel();
    await advance(10);
    expect(written).toEqual([]);
    await card.get('[data-testid=bl-start]').trigger('click');
    await advance(10);
    confirm.accept();
    await advance(10);
    expect(written).toEqual([bytes]);
    expect(useToastStore().toasts.at(-1)?.message).toBe('Bootloader 已更新');
  });

  it('the developer view needs the acknowledgement and the held button instead', async () => {
    const { w, written } = await open('developer');
    const card = w.get('[data-testid=dev-blUpload]');
    await pickBl(w, image(0xf00b, 'Kivo V3', 4096));
    const hold = card.get('[data-testid=hold-button]');
    expect(hold.attributes('disabled')).toBeDefined();
    await card.get('[data-testid=ack]').setValue(true);
    await hold.trigger('keydown', { key: ' ' });
    await advance(1500);
    expect(written).toHaveLength(0);
    await advance(600);
    expect(written).toHaveLength(1);
    expect(useConfirmStore().pending).toBeNull();
  });
});

describe('upgrade wizard', () => {
  it('its cloud note follows a change of language', async () => {
    // The support server unreachable, at once: the note must not wait on a real network's failure.
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('offline')));
    try {
      sim.add(record(0xf00c, 'A'), { firmwareVersion: '1.0.6' });
      const { w } = await openApp('/v3/VID_5D3E&PID_F00C&SN_A', 2000);
      const note = () => w.get('[data-testid=fw-cloud-note]').text();
      expect(note()).toMatch(/^云端/);
      useSettingsStore().locale = 'en';
      await advance(10);
      expect(note()).not.toMatch(/[\u3400-\u9fff]/);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('upgrade panel of the model layout', () => {
  it('on current firmware, an upgrade started elsewhere shows as running, not as firmware too old', async () => {
    const V3 = 'VID_5D3E&PID_F00C&SN_A';
    sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}`, 2000);
    // What the developer view's upgrade leaves on the session while the keypad is in its bootloader.
    useProductV3Store().patch(V3, {
      state: 'switchingToBootloader',
      isUploadingFirmware: true,
      firmwareUploadProgress: { stage: 'Uploading', current: 1, total: 4 } as never,
    });
    await advance(50);
    const panel = w.get('[data-testid=fw-upgrade-wizard]');
    expect(panel.get('h2').text()).toBe('固件升级进行中');
    expect(panel.text()).not.toContain('1.0.7');
  });
});
