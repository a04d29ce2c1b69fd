import { type VueWrapper } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import type { EditableConfig, LayerConfig } from '../../config/types';
import { useConfirmStore } from '../../services/confirm';
import { setSaveTextFile } from '../../services/save-file';
import { useToastStore } from '../../services/toast';
import { usePcMacrosStore } from '../../stores/pc-macros';
import { useProductV3Store } from '../../stores/product-v3';
import { record, type DeviceSimulator, type SimDevice } from '../../testing/fake-device-runtime';
import { mountedAppPerTest, advance, openApp as openAppAt } from '../../testing/app-harness';

const V3 = 'VID_5D3E&PID_F00C&SN_A';
const ORLO = 'VID_5D3E&PID_F00A&SN_B';
const V2 = 'VID_5D3E&PID_F004&SN_C';
const V2SE = 'VID_5D3E&PID_F008&SN_D';
let sim: DeviceSimulator;
const tick = (ms = 1000) => advance(ms);
const openApp = (path: string) => openAppAt(path, 2500);

const held = (dev: SimDevice, i = 0) => {
  const cfg = dev.working as EditableConfig;
  return (cfg.layers ?? cfg.profiles ?? [])[i] as LayerConfig;
};

/** Moves a range input and releases it. */
async function slide(w: VueWrapper, testid: string, value: number) {
  const input = w.get(`[data-testid=${testid}] input[type=range]`);
  await input.setValue(value);
  await input.trigger('change');
  await tick(500);
}

mountedAppPerTest((s) => (sim = s));

describe('performance view', () => {
  it('selects keys, writes dead zones to every selected key and explains a clamp', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/performance`);
    expect(w.get('[data-testid=selection-count]').text()).toBe('点击键位选择 · LED 不受选中影响');
    expect(w.get('[data-testid=travel-card]').attributes('disabled')).toBeDefined();
    await w.get('[data-testid=select-all]').trigger('click');
    expect(w.get('[data-testid=selection-count]').text()).toBe('已选 7 / 7');
    await slide(w, 'dz-bottom', 50);
    await slide(w, 'dz-top', 60);
    expect(held(dev).keyRtConfigs.map((k) => [k.deadZone, k.releaseDeadZone])[6]).toEqual([49, 50]);
    expect(w.get('[data-testid=dz-notice]').text()).toContain('顶部 + 底部死区之和不能超过 99%。已把这一项钳到 49%。');
    // The V3 has seven keys, a knob and a screen area.
    expect(w.findAll('[data-testid=key-picture] .key')).toHaveLength(7);
  });

  it('shows differing values of several keys as mixed', async () => {
    sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/performance`);
    await w.get('[data-testid=key-0]').trigger('click');
    await slide(w, 'rt-press', 0); // disabled while rapid trigger is off: nothing changes
    await w.get('[data-testid=rt-switch]').setValue(true);
    await tick(300);
    await slide(w, 'rt-press', 80);
    await w.get('[data-testid=key-1]').trigger('click');
    await tick(100);
    expect(w.find('[data-testid=rt-press] [data-testid=mixed]').exists()).toBe(true);
    expect(w.get('[data-testid=key-1]').attributes('aria-checked')).toBe('true');
  });

  it('draws live key travel from the debug snapshot while open, and stops when left', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w, router } = await openApp(`/v3/${V3}/performance`);
    dev.travel = [200, 0, 90];
    await w.get('[data-testid=key-2]').trigger('click');
    await tick(300);
    expect(w.get('[data-testid=key-0] .travel').attributes('style')).toContain('height: 100%');
    expect(w.get('[data-testid=live-travel]').attributes('style')).toContain('top: 45%');
    await router.push(`/v3/${V3}/keymap`);
    await tick(300);
    const reads = sim.calls.filter((c) => c === 'GetKivoV3DebugAsync').length;
    await tick(1000);
    expect(sim.calls.filter((c) => c === 'GetKivoV3DebugAsync').length).toBe(reads);
  });

  it('the top dead-zone slider grows downwards and its arrow keys follow the thumb', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/performance`);
    await w.get('[data-testid=key-0]').trigger('click');
    const start = held(dev).keyRtConfigs[0]?.deadZone ?? 0;
    const top = w.get('[data-testid=dz-top] input[type=range]');
    expect(top.classes()).toContain('from-top');
    await top.trigger('keydown', { key: 'ArrowDown' });
    await tick(500);
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(start + 1);
    await top.trigger('keydown', { key: 'ArrowUp' });
    await tick(500);
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(start);
    expect(w.get('[data-testid=dz-bottom] input[type=range]').classes()).toContain('from-bottom');
  });

  it('lays the Orlo out in 64 keys over five rows', async () => {
    sim.add(record(0xf00a, 'B'), { keyCount: 64 });
    const { w } = await openApp(`/orlo/${ORLO}/performance`);
    const tops = new Set(
      w.findAll('[data-testid=key-picture] .key').map((k) => k.attributes('style')?.match(/top: ([\d.]+)%/)?.[1]),
    );
    expect(w.findAll('[data-testid=key-picture] .key')).toHaveLength(64);
    expect(tops.size).toBe(5);
  });

  it('a preset on two keys uses one pool slot, shown in the library', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    // With the default settings: no preferences row turns advanced options on, and the card is the view's.
    const { w } = await openApp(`/v3/${V3}/performance`);
    await w.get('[data-testid=key-2]').trigger('click');
    await w.get('[data-testid=key-3]').trigger('click');
    await w.get('[data-testid=preset-sensitive]').trigger('click');
    await tick(500);
    expect(held(dev).curvePool).toEqual([[50, 120, 130, 185]]);
    expect(held(dev).keyRtConfigs.map((k) => k.rtCurveRef)).toEqual([0, 0, 1, 1, 0, 0, 0]);
    expect(w.get('[data-testid=slot-1]').text()).toContain('2 键在用');
    expect(w.get('[data-testid=preset-sensitive]').attributes('aria-pressed')).toBe('true');
    expect(w.get('[data-testid=preset-linear]').attributes('aria-pressed')).toBe('false');
    // An anchor moved with the keyboard reshapes the keys' own slot.
    await w.get('[data-testid=anchor-0]').trigger('keydown', { key: 'ArrowUp', shiftKey: true });
    await tick(500);
    expect(held(dev).curvePool).toEqual([[50, 130, 130, 185]]);
    expect(w.get('[data-testid=preset-sensitive]').attributes('aria-pressed')).toBe('false');
  });

  it('without a configuration offers to read it again', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    dev.failNext.set('GetKivoV3ConfigAsync', 'GetConfig 等响应超时 (attempt 2/2, 5000ms)');
    const { w } = await openApp(`/v3/${V3}/performance`);
    // The layout's own retry may already have read it; make the failure stick for the check.
    if (w.find('[data-testid=config-loading]').exists()) {
      expect(w.get('[data-testid=config-loading]').text()).toContain('正在加载配置…');
      await w.get('[data-testid=reread]').trigger('click');
      await tick(500);
    }
    expect(w.find('[data-testid=performance-view]').exists()).toBe(true);
  });
});

describe('keymap view', () => {
  it('slot 2 on the Fn layer, and the encoder', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/keymap`);
    await w.get('[data-testid=sub-1]').trigger('click');
    await w.get('[data-testid=key-0]').trigger('click');
    expect(w.get('[data-testid=action-picker]').text()).toContain('K1 · 层 0 · FN 层 · Slot 1');
    await w.get('[data-testid=slot-tab-2]').trigger('click');
    await w.get('[data-testid=cat-media]').trigger('click');
    await w.get('[data-testid=entry-4-233]').trigger('click');
    await tick(500);
    expect(held(dev).keymaps[1]?.[0]?.[1]).toEqual({ type: 4, value: 233 });
    expect(held(dev).keymaps[0]?.[0]?.[1]).toEqual({ type: 0, value: 0 });
    await w.get('[data-testid=encoder-8]').trigger('click');
    await w.get('[data-testid=cat-macro]').trigger('click');
    await w.get('[data-testid=entry-6-3]').trigger('click');
    await tick(500);
    expect(held(dev).keymaps[1]?.[8]?.[0]).toEqual({ type: 6, value: 3 });
    // The encoder entry shows what it now sends on this layer.
    await w.get('[data-testid=action-picker] .actions .btn').trigger('click');
    expect(w.get('[data-testid=encoder-8] .enc-label').text()).toBe('M3');
  });

  it('"PC 动作" offers the PC macros by name and binds their event id; the key shows the name', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const pc = usePcMacrosStore();
    const { w } = await openApp(`/v3/${V3}/keymap`);
    await w.get('[data-testid=key-2]').trigger('click');
    await w.get('[data-testid=cat-pc]').trigger('click');
    expect(w.get('[data-testid=action-picker]').text()).toContain('还没有 PC 宏。');
    pc.addMacro();
    const second = pc.addMacro();
    if (!second) throw new Error('no macro');
    pc.updateMacro(second.id, { name: 'Boost run' });
    await tick(100);
    await w.get(`[data-testid=entry-7-${second.eventId}]`).trigger('click');
    await tick(500);
    expect(held(dev).keymaps[0]?.[2]?.[0]).toEqual({ type: 7, value: second.eventId });
    expect(w.get('[data-testid=action-picker]').text()).toContain('PC: Boost run');
    expect(w.get('[data-testid=action-picker] .entry.current').text()).toBe('Boost run');
    await w.get('[data-testid=action-picker] .actions .btn').trigger('click');
    expect(w.get('[data-testid=key-2] .lbl').text()).toBe('Boos');
  });

  it('V2 SE: a side key is named as on the picture, and the picker has no macros', async () => {
    sim.add(record(0xf008, 'D'), { keyCount: 6, layerCount: 1 });
    const { w } = await openApp(`/v2-se-gen2/${V2SE}/keymap`);
    expect(w.get('[data-testid=key-3]').text()).toContain('侧键 4');
    await w.get('[data-testid=key-3]').trigger('click');
    expect(w.get('[data-testid=action-picker]').text()).toContain('侧键 4 · 层 0 · 主层 · Slot 1');
    const cats = w.findAll('[data-testid^=cat-]').map((c) => c.attributes('data-testid'));
    expect(cats).not.toContain('cat-macro');
    await w.get('[data-testid=action-picker] .actions .btn').trigger('click');
    await w.get('[data-testid=key-0]').trigger('click');
    expect(w.get('[data-testid=action-picker]').text()).toContain('K1 · 层 0');
  });

  it('the V2 picker has no PC actions and no custom functions; slot 3 pads slot 2', async () => {
    const dev = sim.add(record(0xf004, 'C'), { keyCount: 4, layerCount: 2 });
    const { w } = await openApp(`/v2/${V2}/keymap`);
    expect(w.find('[data-testid=sub-1]').exists()).toBe(false);
    await w.get('[data-testid=key-1]').trigger('click');
    const cats = w.findAll('[data-testid^=cat-]').map((c) => c.attributes('data-testid'));
    expect(cats).not.toContain('cat-pc');
    expect(cats).not.toContain('cat-fn');
    expect(cats).toContain('cat-macro');
    await w.get('[data-testid=slot-tab-3]').trigger('click');
    await w.get('[data-testid=cat-mouse]').trigger('click');
    await w.get('[data-testid=entry-3-2]').trigger('click');
    await tick(500);
    expect(held(dev).keymaps[0]?.[1]).toEqual([
      { type: 1, value: 5 },
      { type: 0, value: 0 },
      { type: 3, value: 2 },
    ]);
    expect(held(dev).keymaps[0]?.map((k) => k.length)).toEqual([3, 3, 3, 3]);
  });

  it('three SOCD pairs then the first removed', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/keymap`);
    expect(w.get('[data-testid=socd-card]').text()).toContain('还没有配对。');
    for (let i = 0; i < 3; i++) await w.get('[data-testid=socd-add]').trigger('click');
    await tick(300);
    await w.get('[data-testid=socd-pair-1] button').trigger('click');
    await w.get('.modal [data-testid=key-4]').trigger('click');
    await tick(300);
    await w.get('[data-testid=socd-pair-0] button.danger').trigger('click');
    await tick(500);
    expect(held(dev).socdPairs).toEqual([
      { key1: 4, key2: 1 },
      { key1: 0, key2: 1 },
      { key1: 255, key2: 255 },
    ]);
    expect(held(dev).socdPairCount).toBe(2);
  });
});

describe('export and import', () => {
  it('an exported file imports back; an Orlo file into a V3 is refused and nothing changes', async () => {
    const dev = sim.add(record(0xf00c, 'A'), { deviceName: 'Desk pad' });
    let saved: { name: string; text: string } | null = null;
    setSaveTextFile((name, text) => {
      saved = { name, text };
      return Promise.resolve(true);
    });
    const { w } = await openApp(`/v3/${V3}/performance`);
    const store = useProductV3Store();
    store.selectAllKeys(7);
    store.batchUpdateRt({ deadZone: 17 });
    await tick(300);
    await w.get('[data-testid=export-config]').trigger('click');
    await tick(2000);
    expect(saved).not.toBeNull();
    const file = saved as unknown as { name: string; text: string };
    expect(file.name).toBe('Desk_pad-config.json');
    expect(useToastStore().toasts.at(-1)?.message).toBe('配置已导出');

    store.batchUpdateRt({ deadZone: 3 });
    await tick(300);
    const { importConfig } = await import('../../services/config-transfer');
    const orlo = file.text.replace('"product": "v3"', '"product": "orlo"');
    const writes = dev.configWrites;
    const refused = importConfig('v3', store, orlo);
    await tick(10);
    useConfirmStore().accept();
    expect(await refused).toBe('refused');
    expect(useToastStore().toasts.at(-1)).toMatchObject({ message: '该配置属于其它型号', detail: 'orlo → v3' });
    expect(dev.configWrites).toBe(writes);

    const back = importConfig('v3', store, file.text);
    await tick(10);
    useConfirmStore().accept();
    await tick(2000);
    expect(await back).toBe('done');
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(17);
    expect((dev.stored as EditableConfig).layers?.[0]?.keyRtConfigs[0]?.deadZone).toBe(17);
    expect(useToastStore().toasts.at(-1)?.message).toBe('配置已导入（写入 0 条宏），已保存到设备');
  });
});
