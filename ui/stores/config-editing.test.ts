import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EditableConfig, LayerConfig } from '../config/types';
import { record, type DeviceSimulator, type SimDevice } from '../testing/fake-device-runtime';
import { freshApp } from '../testing/setup';
import { useDeviceRuntimeStore } from './device-runtime';
import { useDevicesStore } from './devices';
import { useKivoV2SeGen2Store } from './kivo-v2-se-gen2';
import { useKivoV2Store } from './kivo-v2';
import { useProductV3Store } from './product-v3';

const V3 = 'VID_5D3E&PID_F00C&SN_A';
const V2 = 'VID_5D3E&PID_F004&SN_C';

let sim: DeviceSimulator;

async function done<T>(p: Promise<T>, ms = 2000): Promise<T> {
  await vi.advanceTimersByTimeAsync(ms);
  return p;
}

async function start() {
  await useDeviceRuntimeStore().ensureLoaded();
  const v3 = useProductV3Store();
  const v2 = useKivoV2Store();
  useKivoV2SeGen2Store();
  void useDevicesStore().refresh();
  await vi.advanceTimersByTimeAsync(2000);
  return { v3, v2 };
}

/** Layer `i` of what the simulated device holds in its working memory. */
function held(dev: SimDevice, i = 0): LayerConfig {
  const cfg = dev.working as EditableConfig;
  return (cfg.layers ?? cfg.profiles ?? [])[i] as LayerConfig;
}

const shownLayer = (cfg: EditableConfig | null | undefined, i = 0) =>
  ((cfg?.layers ?? cfg?.profiles ?? [])[i] as LayerConfig | undefined) ?? null;

beforeEach(() => {
  vi.useFakeTimers();
  sim = freshApp();
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('V3 family: every edit is sent whole', () => {
  async function v3Ready(state: Partial<SimDevice> = {}) {
    const dev = sim.add(record(0xf00c, 'A'), state);
    const { v3 } = await start();
    v3.activeStableId = V3;
    await done(v3.refreshConfig());
    return { v3, dev };
  }

  it('shows an edit at once, marks dirty and the device holds it', async () => {
    const { v3, dev } = await v3Ready();
    v3.selectAllKeys(7);
    v3.batchUpdateRt({ deadZone: 20 });
    expect(shownLayer(v3.workingConfig)?.keyRtConfigs[3]?.deadZone).toBe(20);
    expect(v3.isDirty).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    expect(held(dev).keyRtConfigs.map((k) => k.deadZone)).toEqual([20, 20, 20, 20, 20, 20, 20]);
  });

  it('a save keeps dirty when an edit was written after it was queued, and the last edit stays', async () => {
    const { v3, dev } = await v3Ready();
    sim.latencyMs = 50;
    v3.selectAllKeys(1);
    v3.batchUpdateRt({ pressPercentage: 30 });
    const saving = v3.saveConfig();
    v3.batchUpdateRt({ pressPercentage: 70 });
    expect(await done(saving)).toBe(true);
    const order = sim.calls.filter((c) => /^(Set|Save)KivoV3Config/.test(c));
    expect(order.slice(-3)).toEqual(['SetKivoV3ConfigAsync', 'SaveKivoV3ConfigAsync', 'SetKivoV3ConfigAsync']);
    expect(v3.isDirty).toBe(true);
    expect(shownLayer(v3.workingConfig)?.keyRtConfigs[0]?.pressPercentage).toBe(70);
    expect(held(dev).keyRtConfigs[0]?.pressPercentage).toBe(70);
    // A save with nothing written after it clears dirty.
    expect(await done(v3.saveConfig())).toBe(true);
    expect(v3.isDirty).toBe(false);
  });

  it('edits made while a write is on its way go as one write of the newest; a save waits for it', async () => {
    const { v3, dev } = await v3Ready();
    sim.latencyMs = 200;
    v3.selectAllKeys(1);
    const writes = () => sim.calls.filter((c) => c === 'SetKivoV3ConfigAsync').length;
    const before = writes();
    const first = v3.batchUpdateRt({ deadZone: 10 });
    for (const d of [11, 12, 13, 14]) v3.batchUpdateRt({ deadZone: d });
    const saving = v3.saveConfig();
    expect(first).toBeNull();
    expect(await done(saving)).toBe(true);
    expect(writes() - before).toBe(2);
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(14);
    expect(((dev.stored as EditableConfig).layers?.[0] as LayerConfig).keyRtConfigs[0]?.deadZone).toBe(14);
    expect(v3.isDirty).toBe(false);
  });

  it('a failed write re-reads the device instead of restoring a stale copy', async () => {
    const { v3, dev } = await v3Ready();
    sim.latencyMs = 50;
    v3.selectAllKeys(1);
    dev.failNext.set('SetKivoV3ConfigAsync', 'SetConfig 等响应超时 (attempt 2/2, 5000ms)');
    v3.batchUpdateRt({ deadZone: 30 });
    v3.batchUpdateRt({ releaseDeadZone: 40 });
    await vi.advanceTimersByTimeAsync(1000);
    const key = shownLayer(v3.workingConfig)?.keyRtConfigs[0];
    // The second write carried both edits and landed; the re-read after the first failure shows it.
    expect([key?.deadZone, key?.releaseDeadZone]).toEqual([30, 40]);
    expect(held(dev).keyRtConfigs[0]).toMatchObject({ deadZone: 30, releaseDeadZone: 40 });
    expect(v3.commandError).toBe('SetConfig 失败：SetConfig 等响应超时 (attempt 2/2, 5000ms)');
  });

  it('a failed write of a re-enumerating flag that lost the device disconnects the session', async () => {
    const { v3, dev } = await v3Ready();
    dev.failNext.set('SetKivoV3ConfigAsync', 'HID write 失败：broken pipe');
    const cfg = JSON.parse(JSON.stringify(v3.workingConfig)) as EditableConfig;
    cfg.keyboardMode = 2;
    expect(await done(v3.setConfig(cfg), 100)).toBe(false);
    expect(v3.activeSession?.state).not.toBe('connected');
    expect(useDevicesStore().awaitingReturn).toEqual([V3]);
  });

  it.each([
    [
      '设备对命令 0x16 返回 Bad (errorCode=0x01, pi=2, i=4, j=2)。',
      '保存失败：设备配置写入 flash 失败（lfs 写入失败，CBOR 516 字节）',
    ],
    ['设备对命令 0x16 返回 Bad (errorCode=0x02)。', '保存失败：霍尔校准数据写入 flash 失败'],
    ['SaveConfig 等响应超时 (attempt 2/2, 5000ms)', 'SaveConfig 失败：SaveConfig 等响应超时 (attempt 2/2, 5000ms)'],
  ])('a failed save explains %s and stays dirty', async (error, text) => {
    const { v3, dev } = await v3Ready();
    v3.selectAllKeys(1);
    v3.batchUpdateRt({ deadZone: 9 });
    dev.failNext.set('SaveKivoV3ConfigAsync', error);
    expect(await done(v3.saveConfig())).toBe(false);
    expect(v3.commandError).toBe(text);
    expect([v3.isDirty, v3.isSaving]).toEqual([true, false]);
  });

  it('clamps each selected key against its own bottom dead zone', async () => {
    const { v3, dev } = await v3Ready();
    v3.selectAllKeys(2);
    v3.batchUpdateRt({ releaseDeadZone: 10 });
    v3.clearKeySelection();
    v3.toggleKeySelected(1);
    v3.batchUpdateRt({ releaseDeadZone: 50 });
    v3.selectAllKeys(2);
    expect(v3.batchUpdateRt({ deadZone: 60 })).toBe(49);
    await vi.advanceTimersByTimeAsync(500);
    expect(
      held(dev)
        .keyRtConfigs.slice(0, 2)
        .map((k) => [k.deadZone, k.releaseDeadZone]),
    ).toEqual([
      [60, 10],
      [49, 50],
    ]);
  });

  it('edits go to the layer shown, and a gesture keeps the layer it started on', async () => {
    const { v3, dev } = await v3Ready({ currentProfile: 2 });
    v3.toggleKeySelected(0);
    v3.batchUpdateRt({ deadZone: 11 });
    v3.batchUpdateRt({ deadZone: 12 }, 1);
    await vi.advanceTimersByTimeAsync(500);
    expect([0, 1, 2].map((l) => held(dev, l).keyRtConfigs[0]?.deadZone)).toEqual([5, 12, 11]);
  });

  it('undo and redo write the configurations before and after', async () => {
    const { v3, dev } = await v3Ready();
    v3.toggleKeySelected(0);
    v3.batchUpdateRt({ deadZone: 15 });
    v3.batchUpdateRt({ deadZone: 25 });
    expect(v3.undo()).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(15);
    expect(v3.redo()).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(25);
    expect([v3.canUndo, v3.canRedo]).toEqual([true, false]);
  });

  it('revert to saved writes back what the last save stored', async () => {
    const { v3, dev } = await v3Ready();
    v3.toggleKeySelected(0);
    expect(v3.canRevert).toBe(false);
    v3.batchUpdateRt({ deadZone: 15 });
    expect(await done(v3.saveConfig())).toBe(true);
    v3.batchUpdateRt({ deadZone: 40 });
    await vi.advanceTimersByTimeAsync(300);
    expect(v3.canRevert).toBe(true);
    expect(await done(v3.revertToSaved())).toBe(true);
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(15);
    expect([v3.isDirty, v3.canRevert]).toEqual([false, false]);
  });

  it('clear counts a lost device as done and reconnects after the reset', async () => {
    const { v3, dev } = await v3Ready();
    dev.failNext.set('ClearKivoV3ConfigAsync', 'HID read 失败：hidapi error: disconnected');
    expect(await done(v3.clearConfig(), 100)).toBe(true);
    expect(v3.commandError ?? null).toBeNull();
    expect(v3.activeSession?.state).not.toBe('connected');
    expect(useDevicesStore().awaitingReturn).toEqual([V3]);
  });
});

describe('V2 family: a local copy sent 100 ms after the last change', () => {
  async function v2Ready() {
    const dev = sim.add(record(0xf004, 'C'), { keyCount: 4, layerCount: 2 });
    const { v2 } = await start();
    v2.activeStableId = V2;
    await done(v2.refreshConfig());
    return { v2, dev };
  }

  it('three quick changes send one configuration', async () => {
    const { v2, dev } = await v2Ready();
    v2.selectAllKeys(4);
    v2.batchUpdateRt({ deadZone: 10 });
    await vi.advanceTimersByTimeAsync(40);
    v2.batchUpdateRt({ releaseDeadZone: 20 });
    await vi.advanceTimersByTimeAsync(40);
    v2.batchUpdateRt({ pressPercentage: 30 });
    expect(shownLayer(v2.workingConfig)?.keyRtConfigs[0]).toMatchObject({ deadZone: 10, releaseDeadZone: 20 });
    await vi.advanceTimersByTimeAsync(500);
    expect(dev.configWrites).toBe(1);
    expect(held(dev).keyRtConfigs[3]).toMatchObject({ deadZone: 10, releaseDeadZone: 20, pressPercentage: 30 });
  });

  it('dirty comes from the device after each read', async () => {
    const { v2, dev } = await v2Ready();
    expect(v2.isDirty).toBe(false);
    (dev.working as EditableConfig).sleepTimeout = 5;
    await done(v2.refreshConfig());
    expect(v2.isDirty).toBe(true);
  });

  it('save sends the pending change first; a failed send refuses the save', async () => {
    const { v2, dev } = await v2Ready();
    v2.selectAllKeys(1);
    v2.batchUpdateRt({ deadZone: 33 });
    expect(await done(v2.saveConfig())).toBe(true);
    expect((dev.stored as EditableConfig).profiles?.[0]?.keyRtConfigs[0]?.deadZone).toBe(33);
    expect(v2.isDirty).toBe(false);

    v2.batchUpdateRt({ deadZone: 44 });
    dev.failNext.set('SetKivoV2ConfigAsync', 'SetConfig 等响应超时 (attempt 2/2, 5000ms)');
    expect(await done(v2.saveConfig())).toBe(false);
    expect(sim.calls.filter((c) => c === 'SaveKivoV2ConfigAsync')).toHaveLength(1);
    // The edit stays in the local copy and goes out with the next change.
    expect(shownLayer(v2.workingConfig)?.keyRtConfigs[0]?.deadZone).toBe(44);
    v2.batchUpdateRt({ pressPercentage: 60 });
    await vi.advanceTimersByTimeAsync(500);
    expect(held(dev).keyRtConfigs[0]).toMatchObject({ deadZone: 44, pressPercentage: 60 });
  });

  it('a re-read or profile switch sends the pending change before replacing the copy', async () => {
    const { v2, dev } = await v2Ready();
    v2.selectAllKeys(1);
    v2.batchUpdateRt({ deadZone: 21 });
    await done(v2.refreshConfig());
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(21);
    v2.batchUpdateRt({ deadZone: 22 });
    expect(await done(v2.setActiveProfile(1))).toBe(true);
    expect(held(dev, 0).keyRtConfigs[0]?.deadZone).toBe(22);
    expect(dev.currentProfile).toBe(1);
  });

  it('restore drops local changes and reloads the stored configuration', async () => {
    const { v2, dev } = await v2Ready();
    v2.selectAllKeys(1);
    v2.batchUpdateRt({ deadZone: 50 });
    await vi.advanceTimersByTimeAsync(500);
    v2.batchUpdateRt({ deadZone: 60 });
    expect(await done(v2.restoreConfig())).toBe(true);
    expect(held(dev).keyRtConfigs[0]?.deadZone).toBe(5);
    expect(shownLayer(v2.workingConfig)?.keyRtConfigs[0]?.deadZone).toBe(5);
    expect(v2.isDirty).toBe(false);
  });
});

describe('macros', () => {
  it('reads every slot and reports the ones that failed', async () => {
    const dev = sim.add(record(0xf00c, 'A'));
    const { v3 } = await start();
    v3.activeStableId = V3;
    expect(await done(v3.saveMacro(2, [{ op: 4, arg1: 4, arg2: 0 }]))).toBe(true);
    dev.failNext.set('GetKivoV3MacroAsync', 'GetMacro 等响应超时 (attempt 2/2, 2000ms)');
    const out = await done(v3.loadAllMacros(), 3000);
    expect(out.failed).toEqual([0]);
    expect(v3.activeSession?.macros?.[2]).toEqual([{ op: 4, arg1: 4, arg2: 0 }]);
  });
});
