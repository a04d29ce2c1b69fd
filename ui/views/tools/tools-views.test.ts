import { describe, expect, it, vi } from 'vitest';
import { useConfirmStore } from '../../services/confirm';
import { useToastStore } from '../../services/toast';
import { record, simLayer, type DeviceSimulator } from '../../testing/fake-device-runtime';
import { useSettingsStore } from '../../stores/settings';
import { useProductV3Store } from '../../stores/product-v3';
import { usePcMacrosStore } from '../../stores/pc-macros';
import { mountedAppPerTest, advance, openApp as openAppAt } from '../../testing/app-harness';

const V3 = 'VID_5D3E&PID_F00C&SN_A';
let sim: DeviceSimulator;
const tick = (ms = 1000) => advance(ms);
const openApp = (path: string) => openAppAt(path, 2500);

mountedAppPerTest((s) => (sim = s));

describe('calibration view', () => {
  it('waits for the first status, then calibrates exactly the selected keys', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/calibration`);
    await tick(500);
    expect(w.get('[data-testid=calib-summary]').text()).toContain('7 / 7');
    expect(w.get('[data-testid=calibrate-all]').text()).toBe('校准全部 (K1–K7)');
    const some = w.get('[data-testid=calibrate-selected]');
    expect(some.attributes('disabled')).toBeDefined();
    await w.get('[data-testid=key-4]').trigger('click');
    await w.get('[data-testid=key-1]').trigger('click');
    expect(some.text()).toBe('校准选中 (2)');
    await some.trigger('click');
    await tick(600);
    expect(dev.calibrating).toEqual([1, 4]);
    expect(w.get('[data-testid=chip-sampling]').text()).toBe('采样中');
    expect(w.get('[data-testid=key-1]').text()).toContain('采样');
    expect(w.get('[data-testid=key-0]').text()).toContain('OK');
  });

  it('stops polling hall status when left', async () => {
    sim.add(record(0xf00c, 'A'));
    const { router } = await openApp(`/v3/${V3}/calibration`);
    await tick(600);
    expect(sim.calls.filter((c) => c === 'GetKivoV3HallStatusAsync').length).toBeGreaterThan(1);
    await router.push(`/v3/${V3}/keymap`);
    await tick(300);
    const reads = sim.calls.filter((c) => c === 'GetKivoV3HallStatusAsync').length;
    await tick(1000);
    expect(sim.calls.filter((c) => c === 'GetKivoV3HallStatusAsync').length).toBe(reads);
  });
});

describe('monitor view', () => {
  it('labels keys with travel through the trigger curve and marks pressed keys', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/monitor`);
    dev.travel = [150, 0, 200];
    await tick(400);
    expect(w.get('[data-testid=key-0]').text()).toContain('75%');
    expect(w.get('[data-testid=key-0]').classes()).toContain('pressed');
    expect(w.get('[data-testid=key-1]').text()).toContain('0%');
    expect(w.get('[data-testid=key-1]').classes()).not.toContain('pressed');
    expect(w.get('[data-testid=key-2]').text()).toContain('100%');
    expect(w.get('[data-testid=timing-chip]').text()).toMatch(/\d+ ms · 最大 \d+ ms/);
  });

  it('draws the travel history of each shown key; a toggled-off key is not drawn', async () => {
    // A recording 2D context: one entry per stroked path, with its colour and last point.
    const strokes: { colour: string; end: [number, number] | null }[] = [];
    let path: [number, number][] = [];
    const ctx = {
      setTransform() {},
      clearRect() {},
      beginPath: () => (path = []),
      moveTo: (x: number, y: number) => path.push([x, y]),
      lineTo: (x: number, y: number) => path.push([x, y]),
      stroke() {
        strokes.push({ colour: String(ctx.strokeStyle), end: path.at(-1) ?? null });
      },
      strokeStyle: '' as unknown,
      lineWidth: 1,
      lineJoin: '',
    };
    const spy = vi
      .spyOn(HTMLCanvasElement.prototype, 'getContext')
      .mockImplementation(() => ctx as unknown as CanvasRenderingContext2D);
    try {
      const dev = sim.add(record(0xf00c, 'A'));
      const { w } = await openApp(`/v3/${V3}/monitor`);
      dev.travel = [200, 0, 100];
      await tick(400);
      const keys = w.findAll('[data-testid^=graph-key-]');
      expect(keys).toHaveLength(7);
      expect(keys.every((k) => k.attributes('aria-pressed') === 'true')).toBe(true);
      expect(w.get('[data-testid=graph-canvas]').attributes('aria-label')).toContain('K1 100%, K2 0%, K3 50%');
      const lines = () => strokes.filter((s) => s.colour.startsWith('hsl('));
      // The last frame: seven lines, K1 at the top of the plot and K2 at the bottom.
      const last = lines().slice(-7);
      expect(new Set(last.map((s) => s.colour)).size).toBe(7);
      expect(last[0]?.end?.[1]).toBeLessThan(last[1]?.end?.[1] ?? 0);
      await w.get('[data-testid=graph-key-1]').trigger('click');
      expect(w.get('[data-testid=graph-key-1]').attributes('aria-pressed')).toBe('false');
      const k2 = last[1]?.colour;
      strokes.length = 0;
      await tick(300);
      expect(lines().length).toBeGreaterThan(0);
      expect(lines().some((s) => s.colour === k2)).toBe(false);
    } finally {
      spy.mockRestore();
    }
  });
});

describe('on-board macros view', () => {
  const TAP_A = { op: 4, arg1: 1, arg2: 4 };
  const END = { op: 0, arg1: 0, arg2: 0 };

  it('reads all slots, saves an edited slot with END appended and shows the chips', async () => {
    const dev = sim.add(record(0xf00c, 'A'), { macros: { 2: [TAP_A, END] } });
    const { w } = await openApp(`/v3/${V3}/macros`);
    await tick(1000);
    expect(sim.calls.filter((c) => c === 'GetKivoV3MacroAsync')).toHaveLength(8);
    expect(w.get('[data-testid=slot-0]').text()).toContain('空');
    expect(w.get('[data-testid=slot-2]').text()).toContain('2 指令');
    const chip = () => w.get('[data-testid=macro-chip]').text();
    expect(chip()).toBe('已同步');
    await w.get('[data-testid=macro-add]').trigger('click');
    expect(w.get('[data-testid=macro-add]').text()).toBe('+ 添加指令 (1 / 64)');
    expect(chip()).toBe('未保存');
    await w.get('[data-testid=ins-0] [data-testid=ins-usage]').setValue('5');
    await w.get('[data-testid=macro-save]').trigger('click');
    await tick(10);
    expect(chip()).toBe('保存中');
    await tick(500);
    expect(dev.macros[0]).toEqual([{ op: 4, arg1: 1, arg2: 5 }, END]);
    expect(chip()).toBe('已同步');
    expect(w.get('[data-testid=slot-0]').text()).toContain('2 指令');
  });

  it('refuses a full slot without a final END and asks before dropping changes', async () => {
    const full = [...Array<typeof TAP_A>(63).fill(TAP_A), END];
    const dev = sim.add(record(0xf00c, 'A'), { macros: { 0: full } });
    const { w } = await openApp(`/v3/${V3}/macros`);
    await tick(1000);
    expect(w.get('[data-testid=macro-add]').attributes('disabled')).toBeDefined();
    await w.get('[data-testid=ins-63] [data-testid=ins-op]').setValue('4');
    await w.get('[data-testid=macro-save]').trigger('click');
    await tick(300);
    expect(w.get('[data-testid=macro-error]').text()).toBe('槽位已满（64 条）—— 最后一条必须是 End，删一条腾位。');
    expect(dev.macros[0]).toBe(full);
    expect(sim.calls).not.toContain('SetKivoV3MacroAsync');

    await w.get('[data-testid=slot-1]').trigger('click');
    await tick(10);
    expect(w.get('[data-testid=confirm-dialog]').text()).toContain('槽位 #1 有未保存的改动,切换会丢失。确定继续吗?');
    useConfirmStore().cancel();
    await tick(10);
    expect(w.get('[data-testid=slot-0]').attributes('aria-selected')).toBe('true');
    await w.get('[data-testid=slot-1]').trigger('click');
    await tick(10);
    useConfirmStore().accept();
    await tick(10);
    expect(w.get('[data-testid=slot-1]').attributes('aria-selected')).toBe('true');
    expect(w.get('[data-testid=macro-chip]').text()).toBe('已同步');
    // 64 rows of key lists take jsdom several seconds to build; the limit only guards against a hang.
  }, 30_000);

  it('imports a macro file into the device slots it names, refusing bad files whole', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { w } = await openApp(`/v3/${V3}/macros`);
    await tick(1000);
    const choose = async (text: string) => {
      const input = w.get('[data-testid=macros-file]');
      Object.defineProperty(input.element, 'files', {
        value: [{ name: 'm.json', text: () => Promise.resolve(text) }],
        configurable: true,
      });
      await input.trigger('change');
      await tick(10);
    };
    const doc = (macros: unknown) =>
      JSON.stringify({ format: 'veltrix-device-macros', version: 1, slotCount: 8, macros });
    await choose(
      doc([
        { index: 1, instructions: [TAP_A] },
        { index: 4, instructions: [{ op: 9, arg1: 0, arg2: 0 }] },
      ]),
    );
    expect(useToastStore().toasts.at(-1)?.message).toBe('不是有效的宏文件');
    expect(sim.calls).not.toContain('SetKivoV3MacroAsync');

    await choose(
      doc([
        { index: 1, instructions: [TAP_A] },
        { index: 9, instructions: [TAP_A] },
        { index: 6, instructions: [TAP_A, END] },
      ]),
    );
    expect(w.get('[data-testid=confirm-dialog]').text()).toContain('将覆盖设备上 2 个宏槽位。确定继续？');
    useConfirmStore().accept();
    await tick(1000);
    expect(dev.macros).toEqual({ 1: [TAP_A, END], 6: [TAP_A, END] });
    expect(useToastStore().toasts.at(-1)?.message).toBe('已导入 2 条宏');
  });
});

describe('advanced view', () => {
  const held = (dev: { working: Record<string, unknown> | null }) => dev.working ?? {};
  const seed = {
    keyboardMode: 1,
    releaseDebounceTime: 12,
    sleepTimeout: 600,
    displayTimeout: 300,
    deadZoneHysteresis: 4,
    keyProof: true,
    keyProofTrigger: 95,
  };
  async function open(advanced: boolean) {
    useSettingsStore().showAdvancedOptions = advanced;
    const dev = sim.add(record(0xf00c, 'A'));
    dev.working = { deviceName: 'Sim', layerCount: 1, currentProfile: 0, layers: [simLayer(0, 7, 'v3', 10)], ...seed };
    return { dev, ...(await openApp(`/v3/${V3}/advanced`)) };
  }

  it.each([
    // [advanced options, typed, stored]
    [false, '5', 30],
    [true, '5', 10],
    [false, '0', 0],
    [true, '70000', 65535],
  ])('sleep time-out (advanced %s): %s s is stored as %i', async (advanced, typed, stored) => {
    const { dev, w } = await open(advanced);
    const input = w.get<HTMLInputElement>('[data-testid=adv-sleep]');
    await input.setValue(typed);
    await tick(300);
    expect(held(dev).sleepTimeout).toBe(stored);
    expect(input.element.value).toBe(String(stored));
  });

  it('writes debounce presets as ticks and the other mappings as stored', async () => {
    const { dev, w } = await open(false);
    expect(w.get<HTMLSelectElement>('[data-testid=adv-release-preset]').element.value).toBe('0');
    expect(w.get('[data-testid=adv-release-note]').text()).toBe('12 ticks · ≈1.0ms');
    await w.get('[data-testid=adv-release-preset]').setValue('4');
    await tick(300);
    expect(held(dev).releaseDebounceTime).toBe(48);
    expect(w.get('[data-testid=adv-release-note]').text()).toBe('48 ticks · ≈4.0ms');
    await w.get('[data-testid=adv-hysteresis]').setValue('3');
    await tick(300);
    expect(held(dev).deadZoneHysteresis).toBe(6);
    await w.get('[data-testid=adv-bottom-zone]').setValue('8');
    await tick(300);
    expect(held(dev).keyProofTrigger).toBe(92);
  });

  it('a keyboard-mode switch follows the re-enumeration and keeps the session dirty', async () => {
    const { dev, w } = await open(false);
    const store = useProductV3Store();
    await w.get('[data-testid=adv-sleep]').setValue('120');
    await tick(300);
    expect(store.isDirty).toBe(true);
    const opens = sim.calls.filter((c) => c === 'OpenSessionAsync').length;
    await w.get('[data-testid=adv-mode-6KRO]').setValue(true);
    await tick(4000);
    expect(sim.calls.filter((c) => c === 'OpenSessionAsync').length).toBe(opens + 1);
    expect(store.isConnected).toBe(true);
    expect(store.isDirty).toBe(true);
    expect(held(dev)).toMatchObject({ keyboardMode: 0, sleepTimeout: 120 });
    expect(w.get<HTMLInputElement>('[data-testid=adv-mode-6KRO]').element.checked).toBe(true);
  });
});

describe('developer view', () => {
  async function open() {
    useSettingsStore().developerMode = true;
    const dev = sim.add(record(0xf00c, 'A'));
    return { dev, ...(await openApp(`/v3/${V3}/developer`)) };
  }
  const calibrations = () => sim.calls.filter((c) => c === 'CalibrateKivoV3KeysAsync').length;

  it('a critical command needs the acknowledgement and the whole 2000 ms hold', async () => {
    const { dev, w } = await open();
    const card = w.get('[data-testid=dev-calibrateAll]');
    const hold = card.get('[data-testid=hold-button]');
    expect(hold.attributes('disabled')).toBeDefined();
    await card.get('[data-testid=ack]').setValue(true);
    expect(hold.text()).toBe('按住 2 秒确认');
    await hold.trigger('pointerdown');
    await tick(1500);
    expect(hold.text()).toBe('继续按住…');
    await hold.trigger('pointerup');
    await tick(1000);
    expect(calibrations()).toBe(0);
    expect(hold.text()).toBe('按住 2 秒确认');

    // Held from the keyboard: Space down for the whole time.
    await hold.trigger('keydown', { key: ' ' });
    await tick(1999);
    expect(calibrations()).toBe(0);
    await tick(400);
    expect(calibrations()).toBe(1);
    expect(dev.calibrating).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(useToastStore().toasts.at(-1)?.message).toBe('校准全部：完成');
    // The acknowledgement is asked again for the next run.
    expect(card.get<HTMLInputElement>('[data-testid=ack]').element.checked).toBe(false);
  });

  it('middle-point import refuses a bad file with its reason and writes nothing', async () => {
    const { w } = await open();
    await w.get('[data-testid=dev-middle] [data-testid=dev-run]').trigger('click');
    await tick(10);
    const choose = async (text: string) => {
      const input = w.get('[data-testid=middle-file]');
      Object.defineProperty(input.element, 'files', {
        value: [{ name: 'm.json', text: () => Promise.resolve(text) }],
        configurable: true,
      });
      await input.trigger('change');
      await tick(10);
    };
    const file = (middles: unknown[], extra = {}) =>
      JSON.stringify({ schemaVersion: 1, productKey: 'v3', keyCount: middles.length, middles, ...extra });
    await choose(file([4096, 4096]));
    expect(w.get('[data-testid=middle-error]').text()).toBe('键数不对 (期待 7, 实际 2)');
    await choose(file([70000, 1, 'x', -1, 5, 6, 7]));
    expect(w.get('[data-testid=middle-error]').text()).toBe('中点文件含非法值, 已拒绝导入: K1=70000, K3=x, K4=-1');
    await choose(file([1, 2, 3, 4, 5, 6, 7], { productKey: 'orlo' }));
    expect(w.get('[data-testid=middle-error]').text()).toBe('文件格式不匹配 (schemaVersion=1, productKey=orlo)');
    expect(w.find('[data-testid=middle-write]').exists()).toBe(false);
    expect(sim.calls.filter((c) => c.includes('MiddlePoint'))).toEqual([]);
  });
});

describe('PC macros', () => {
  const KEY_A = [0, 0, 16, ...Array<number>(20).fill(0)];
  const NONE = Array<number>(23).fill(0);

  it('a host event from the active keypad runs the macro with its event id, once at a time', async () => {
    const dev = sim.add(record(0xf00c, 'A'), { working: { ...v3Config(), pcMacrosEnabled: true } });
    const other = sim.add(record(0xf00c, 'B'));
    const pcm = usePcMacrosStore();
    pcm.addMacro();
    const second = pcm.addMacro();
    if (!second) throw new Error('no macro');
    pcm.updateMacro(second.id, {
      instructions: [
        { op: 4, arg1: 1, arg2: 4 },
        { op: 5, arg1: 100, arg2: 0 },
        { op: 0, arg1: 0, arg2: 0 },
      ],
    });
    await openApp(`/v3/${V3}/pc-macros`);
    await tick(1000);
    useConfirmStore().cancel();
    sim.hostEvent(other.record.stableId, [0x8d, 0, 0, 1]);
    sim.hostEvent(V3, [0x8d, 0, 1]);
    await tick(500);
    expect(dev.injects).toEqual([]);
    sim.hostEvent(V3, [0x8d, 0, 0, 1]);
    sim.hostEvent(V3, [0x8d, 0, 0, 1]);
    await tick(1000);
    expect(dev.injects).toEqual([
      { kind: 1, bytes: KEY_A },
      { kind: 1, bytes: NONE },
    ]);
    expect(other.injects).toEqual([]);
  });

  it('Run offers to enable support first, then runs through the inject interface', async () => {
    const dev = sim.add(record(0xf00c, 'A'), { working: { ...v3Config(), pcMacrosEnabled: false } });
    const { w } = await openApp(`/v3/${V3}/pc-macros`);
    await tick(1000);
    expect(w.find('[data-testid=confirm-dialog]').exists()).toBe(false);
    await w.get('[data-testid=pcm-add]').trigger('click');
    expect(w.get('[data-testid=pcm-item-0]').text()).toContain('Macro 1');
    expect(w.get('[data-testid=pcm-item-0]').text()).toContain('2 条指令');
    await tick(10);
    // Asked once per visit when macros exist and support is off.
    expect(w.get('[data-testid=confirm-dialog]').text()).toContain('启用 PC Macros 支持?');
    useConfirmStore().cancel();
    await w.get('[data-testid=pcm-run]').trigger('click');
    await tick(10);
    expect(w.get('[data-testid=confirm-dialog]').text()).toContain('启用并执行');
    useConfirmStore().accept();
    await tick(3000);
    expect(dev.working?.pcMacrosEnabled).toBe(true);
    expect(useToastStore().toasts.some((x) => x.message === '设备正在重新枚举, 等待重连后再次点 Run.')).toBe(true);
    expect(dev.injects).toEqual([]);

    await w.get('[data-testid=pcm-run]').trigger('click');
    await tick(500);
    expect(dev.injects).toEqual([
      { kind: 1, bytes: KEY_A },
      { kind: 1, bytes: NONE },
    ]);
  });

  it('the enable question left unanswered goes away with the view and changes nothing', async () => {
    const dev = sim.add(record(0xf00c, 'A'), { working: { ...v3Config(), pcMacrosEnabled: false } });
    usePcMacrosStore().addMacro();
    const { w, router } = await openApp(`/v3/${V3}/pc-macros`);
    await tick(1000);
    expect(w.get('[data-testid=confirm-dialog]').text()).toContain('启用 PC Macros 支持?');
    await router.push(`/v3/${V3}/monitor`);
    await tick(300);
    expect(w.find('[data-testid=confirm-dialog]').exists()).toBe(false);
    expect(dev.working?.pcMacrosEnabled).toBe(false);
  });
});

function v3Config(): Record<string, unknown> {
  return { deviceName: 'Sim', keyboardMode: 1, layerCount: 1, currentProfile: 0, layers: [simLayer(0, 7, 'v3', 10)] };
}
