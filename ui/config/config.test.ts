import { describe, expect, it } from 'vitest';
import { setAppLocale } from '../i18n';
import { capabilitiesOf } from '../services/products';
import { simLayer } from '../testing/fake-device-runtime';
import { applyCurve, applyGamma, canStoreCurve, slotUsers } from './curve-pool';
import {
  addAnchor,
  anchorsFromFlat,
  evalGamma,
  gammaToSlider,
  hermiteCurve,
  moveAnchor,
  normaliseAnchors,
  PRESETS,
  sliderToGamma,
  thumbnail,
} from './curves';
import { applyRtFields, clampPercent } from './dead-zone';
import { buildExportFile, exportFileName, normaliseMacro, planImport } from './device-file';
import { keyLabel, longLabel, shortLabel } from './key-labels';
import { keyActions, padKeymaps, setKeyAction } from './keymap';
import { explainSaveFailure } from './save-errors';
import { addPair, removePair, setPairKey, usedPairs } from './socd';
import type { EditableConfig, KeyRtConfig, LayerConfig } from './types';

const layer = (keys = 7, family: 'v3' | 'v2' = 'v3') => simLayer(0, keys, family) as unknown as LayerConfig;

describe('gamma curves', () => {
  it.each([
    [0, 100, 100],
    [2, 100, 100],
    [31, 100, 100],
    [10, 50, 50],
    [20, 100, 50],
    [5, 50, 100],
  ])('stored gamma %d at x %d gives %d (0 and out of range are linear)', (g, x, y) => {
    expect(evalGamma(g, x)).toBeCloseTo(y, 6);
  });

  it.each([
    [0, 3],
    [25, 6],
    [24, 6],
    [26, 7],
    [50, 10],
    [51, 10],
    [53, 11],
    [75, 20],
    [100, 30],
    [-5, 3],
    [140, 30],
  ])('slider %d stores gamma %d', (slider, stored) => {
    expect(sliderToGamma(slider)).toBe(stored);
  });

  it('every stored gamma maps to a slider position that maps back to it', () => {
    for (let g = 3; g <= 30; g++) expect(sliderToGamma(gammaToSlider(g)), `gamma ${g}`).toBe(g);
    expect(gammaToSlider(0)).toBe(50);
  });
});

describe('anchored curves', () => {
  // Tables the device layer's BuildAnchorLut produces for these curves (entries every 25 units).
  it.each([
    [
      [50, 120, 130, 185],
      [0, 65, 120, 151, 170, 182, 192, 196, 200],
    ],
    [
      [70, 30, 150, 120],
      [0, 9, 18, 34, 58, 87, 120, 159, 200],
    ],
    [
      [60, 35, 140, 165],
      [0, 11, 26, 55, 100, 145, 174, 189, 200],
    ],
    [
      [50, 100, 150, 100],
      [0, 63, 100, 100, 100, 100, 100, 138, 200],
    ],
    [
      [25, 190, 100, 200],
      [0, 190, 197, 200, 200, 200, 200, 200, 200],
    ],
    [
      [150, 60, 50, 80],
      [0, 50, 80, 80, 80, 80, 80, 125, 200],
    ],
    [
      [20, 5, 60, 100, 100, 110, 140, 190, 180, 195],
      [0, 12, 83, 105, 110, 164, 193, 195, 200],
    ],
  ])('curve %j agrees with the device table', (flat, lut) => {
    const fn = hermiteCurve(anchorsFromFlat(flat));
    expect(lut.map((_, i) => Math.round(fn(i * 25)))).toEqual(lut);
  });

  it('normalises: sorted, clamped, x strictly increasing, y non-decreasing, at most 5', () => {
    const out = normaliseAnchors([
      { x: 150, y: 100 },
      { x: 0, y: -4 },
      { x: 150, y: 190 },
      { x: 100.4, y: 120 },
      { x: 120, y: 90 },
      { x: 130, y: 150 },
      { x: 170, y: 170 },
      { x: 250, y: 300 },
    ]);
    expect(out).toEqual([
      { x: 1, y: 0 },
      { x: 100, y: 120 },
      { x: 120, y: 120 },
      { x: 130, y: 150 },
      { x: 150, y: 150 },
    ]);
  });

  it('thumbnails sample 17 points', () => {
    const pts = thumbnail((x) => x);
    expect(pts).toHaveLength(17);
    expect(pts[1]).toBe(12.5);
  });

  it('a first anchor on a gamma curve brings three samples of it, except near the new one', () => {
    expect(addAnchor([], 104, 20)).toEqual([
      { x: 50, y: 13 },
      { x: 104, y: 54 },
      { x: 150, y: 113 },
    ]);
    // Linear gamma (also 0, as the demo keypads report) adds just the one anchor.
    expect(addAnchor([], 3, 0)).toEqual([{ x: 8, y: 8 }]);
  });

  it('refuses an anchor within 8 units of another or beyond five', () => {
    const five = PRESETS[1]?.anchors.concat([
      { x: 10, y: 10 },
      { x: 90, y: 150 },
      { x: 170, y: 190 },
    ]);
    expect(addAnchor(five ?? [], 110, 10)).toBeNull();
    expect(addAnchor([{ x: 100, y: 100 }], 107, 10)).toBeNull();
    expect(addAnchor([{ x: 100, y: 100 }], 108, 10)).toHaveLength(2);
  });

  it('a dragged anchor stays 8 units from its neighbours and between their y', () => {
    const a = [
      { x: 50, y: 40 },
      { x: 100, y: 120 },
      { x: 150, y: 160 },
    ];
    expect(moveAnchor(a, 1, 10, 300)[1]).toEqual({ x: 58, y: 160 });
    expect(moveAnchor(a, 2, 300, 0)[2]).toEqual({ x: 192, y: 120 });
  });
});

describe('curve pool', () => {
  const sens = PRESETS[1]?.anchors ?? [];
  const slow = PRESETS[2]?.anchors ?? [];

  it('one curve written to two key groups in turn uses one slot', () => {
    const l = layer();
    applyCurve(l, [0, 1], 'rt', sens, 12);
    applyCurve(l, [4], 'rt', sens, 12);
    expect(l.curvePool).toEqual([[50, 120, 130, 185]]);
    expect(l.keyRtConfigs.map((k) => k.rtCurveRef)).toEqual([1, 1, 0, 0, 1, 0, 0]);
    expect(slotUsers(l)).toEqual([3]);
  });

  it('reshaping the only keys of a slot overwrites it; shared slots are not overwritten', () => {
    const l = layer();
    applyCurve(l, [0, 1], 'rt', sens, 12);
    applyCurve(l, [0, 1], 'rt', slow, 12);
    expect(l.curvePool).toEqual([[70, 30, 150, 120]]);
    // Key 2 shares the slot now: key 0 alone gets a new one.
    applyCurve(l, [2], 'rt', slow, 12);
    applyCurve(l, [0], 'rt', sens, 12);
    expect(l.curvePool).toEqual([
      [70, 30, 150, 120],
      [50, 120, 130, 185],
    ]);
    // The same slot used by another kind of the chosen key is not overwritten either.
    l.keyRtConfigs[1] = { ...(l.keyRtConfigs[1] as KeyRtConfig), axisCurveRef: 2, rtCurveRef: 0 };
    applyCurve(l, [0], 'rt', [{ x: 100, y: 20 }], 12);
    expect(l.curvePool[1]).toEqual([50, 120, 130, 185]);
  });

  it('removing the last user of the last slot shortens the pool; a middle slot is emptied', () => {
    const l = layer();
    applyCurve(l, [0], 'rt', sens, 12);
    applyCurve(l, [1], 'rt', slow, 12);
    applyCurve(l, [2], 'axis', PRESETS[3]?.anchors ?? [], 12);
    applyGamma(l, [2], 'axis', 10);
    expect(l.curvePool).toHaveLength(2);
    applyCurve(l, [0], 'rt', [], 12);
    expect(l.curvePool).toEqual([[], [70, 30, 150, 120]]);
    // The emptied slot is taken first.
    applyCurve(l, [3], 'rt', sens, 12);
    expect(l.keyRtConfigs[3]?.rtCurveRef).toBe(1);
  });

  it('a full pool falls back to gamma for a key without a slot; a key owning a slot can reshape it', () => {
    const l = layer();
    for (let i = 0; i < 6; i++) applyCurve(l, [i], 'rt', [{ x: 20 + i, y: 50 }], 6);
    expect(canStoreCurve(l, [6], 'rt', 6)).toBe(false);
    expect(applyCurve(l, [6], 'rt', sens, 6)).toEqual({ slot: 0, stored: false });
    expect(canStoreCurve(l, [0], 'rt', 6)).toBe(true);
    expect(applyCurve(l, [0], 'rt', sens, 6)).toEqual({ slot: 1, stored: true });
  });
});

describe('dead zones and percentages', () => {
  const key = (deadZone: number, releaseDeadZone: number) =>
    ({ ...(layer().keyRtConfigs[0] as KeyRtConfig), deadZone, releaseDeadZone }) as KeyRtConfig;

  it.each([
    [{ deadZone: 60 }, [0, 50], [49, 50], 49],
    [{ releaseDeadZone: 99 }, [10, 0], [10, 89], 89],
    [{ deadZone: 49 }, [0, 50], [49, 50], null],
    [{ deadZone: 150 }, [0, 0], [99, 0], 99],
    [{ deadZone: 12.6 }, [0, 0], [13, 0], null],
  ] as const)('%j on top %j gives %j, clamped to %s', (fields, [dz, rdz], want, clamped) => {
    const out = applyRtFields(key(dz, rdz), fields);
    expect([out.key.deadZone, out.key.releaseDeadZone]).toEqual(want);
    expect(out.clampedTo).toBe(clamped);
  });

  it.each([
    ['42', 42],
    [' 7.5 ', 8],
    [-3, 0],
    [180, 100],
    ['abc', null],
    ['', null],
  ])('percent input %j → %s', (input, want) => {
    expect(clampPercent(input)).toBe(want);
  });
});

describe('keymaps', () => {
  it('assigning slot 3 of a one-action key fills slot 2 with none and pads every key alike', () => {
    const l = layer(4, 'v2');
    setKeyAction(l, 0, 1, 2, { type: 1, value: 30 });
    expect(l.keymaps[0]?.[1]).toEqual([
      { type: 1, value: 5 },
      { type: 0, value: 0 },
      { type: 1, value: 30 },
    ]);
    expect(l.keymaps[0]?.map((k) => k.length)).toEqual([3, 3, 3, 3]);
  });

  it('pads across sub-layers', () => {
    const l = layer(2);
    l.keymaps[1] = [[{ type: 1, value: 4 }], []];
    padKeymaps(l);
    expect(l.keymaps.flat().map((k) => k.length)).toEqual([4, 4, 4, 4]);
  });

  it('the encoder lives in keys 7..9 of a 10-key map, else in the encoder map', () => {
    const ten = layer(10);
    setKeyAction(ten, 1, 8, 0, { type: 4, value: 0xe9 });
    expect(ten.keymaps[1]?.[8]?.[0]).toEqual({ type: 4, value: 0xe9 });
    const seven = layer(7);
    seven.encoderKeymap = [
      [[{ type: 4, value: 0xe2 }], [], []],
      [[], [], []],
    ];
    expect(keyActions(seven, 0, 7)).toEqual([{ type: 4, value: 0xe2 }]);
    setKeyAction(seven, 1, 9, 1, { type: 4, value: 0xea });
    expect(seven.encoderKeymap[1]?.[2]).toEqual([
      { type: 0, value: 0 },
      { type: 4, value: 0xea },
    ]);
    expect(seven.keymaps[1]).toHaveLength(7);
  });
});

describe('key labels', () => {
  it.each([
    [1, 4, 'A'],
    [1, 39, '0'],
    [1, 40, '↵'],
    [1, 69, 'F12'],
    [1, 99, 'Kp.'],
    [1, 100, 'Intl\\'],
    [1, 103, 'Kp='],
    [1, 104, 'F13'],
    [1, 115, 'F24'],
    [1, 116, 'Exec'],
    [1, 134, 'Kp=2'],
    [1, 135, 'Intl1'],
    [1, 152, 'Lang9'],
    [1, 164, 'ExSel'],
    [1, 165, '0xA5'],
    [1, 231, 'RGui'],
    [2, 16, 'P→'],
    [2, 19, 'P2'],
    [3, 8, '4'],
    [4, 0xcd, '⏯'],
    [4, 0x999, '0x999'],
    [5, 20, 'Y-'],
    [5, 28, 'Rz-'],
    [5, 3, '3'],
    [6, 5, 'M5'],
    [0, 0, '—'],
  ])('type %d value %d reads %s', (type, value, text) => {
    expect(shortLabel({ type, value }).text).toBe(text);
  });

  it('a key shows its first slot and "+" with more than one action', () => {
    expect(
      keyLabel([
        { type: 1, value: 4 },
        { type: 0, value: 0 },
        { type: 3, value: 1 },
      ]),
    ).toMatchObject({
      text: 'A',
      multi: true,
    });
    expect(keyLabel([{ type: 7, value: 9 }], new Map([[9, 'Screenshot']]))).toMatchObject({
      text: 'Scre',
      icon: 'macro',
      multi: false,
    });
  });

  it('long labels spell the action out', () => {
    setAppLocale('zh-CN');
    const t = (k: string) => ({ 'keymap.long.profileCycle': 'Profile 循环', 'keymap.long.axis': '轴' })[k] ?? k;
    expect(
      [
        { type: 1, value: 0xa5 },
        { type: 2, value: 16 },
        { type: 2, value: 18 },
        { type: 3, value: 4 },
        { type: 5, value: 17 },
        { type: 5, value: 7 },
        { type: 6, value: 3 },
        { type: 7, value: 12 },
      ].map((a) => longLabel(a, t)),
    ).toEqual(['Key#0xA5', 'Profile 循环', 'Profile 1', 'Mouse M', 'GP 轴 X+', 'GP 7', 'Macro #3', 'PC Event #12']);
  });
});

describe('save errors', () => {
  it.each([
    [
      '设备对命令 0x16 返回 Bad (errorCode=0x01, pi=1, i=4, j=2)。',
      '保存失败：设备配置写入 flash 失败（CBOR encode 失败，CBOR 516 字节）',
    ],
    [
      '设备对命令 0x16 返回 Bad (errorCode=0x01, pi=7, i=0, j=1)。',
      '保存失败：设备配置写入 flash 失败（step=7，CBOR 256 字节）',
    ],
    [
      '设备对命令 0x16 返回 Bad (errorCode=0x01, pi=4, i=0, j=0)。',
      '持久化失败：配置存储不可用，配置不会被保存（设备仍可正常使用；需重擦配置区才能恢复保存）',
    ],
    ['设备对命令 0x16 返回 Bad (errorCode=0x03)。', '保存失败：运行状态写入 flash 失败'],
    ['设备对命令 0x16 返回 Bad (errorCode=0x00)。', '保存失败：固件未返回具体原因。升级到新 fw 可拿到具体错误码。'],
    ['session 3 未打开。', 'SaveConfig 失败：session 3 未打开。'],
  ])('%s', (msg, text) => {
    setAppLocale('zh-CN');
    expect(explainSaveFailure(msg)).toBe(text);
  });
});

describe('SOCD pairs', () => {
  it('adds 0↔1 up to five; removing shifts down and frees the last slot', () => {
    const l = layer();
    for (let i = 0; i < 3; i++) addPair(l);
    setPairKey(l, 1, 'key2', 3);
    setPairKey(l, 2, 'key1', 5);
    removePair(l, 0);
    expect(l.socdPairs).toEqual([
      { key1: 0, key2: 3 },
      { key1: 5, key2: 1 },
      { key1: 255, key2: 255 },
    ]);
    expect(usedPairs(l)).toHaveLength(2);
    for (let i = 0; i < 3; i++) expect(addPair(l)).toBe(true);
    expect(addPair(l)).toBe(false);
    expect(l.socdPairCount).toBe(5);
  });

  it('refuses a key paired with itself', () => {
    const l = layer();
    addPair(l);
    expect(setPairKey(l, 0, 'key1', 1)).toBe(false);
    expect(l.socdPairs[0]).toEqual({ key1: 0, key2: 1 });
  });
});

describe('device-config files', () => {
  const v3Caps = capabilitiesOf('v3');
  const current = (layers = 3): EditableConfig => ({
    deviceName: 'My Pad',
    midpointCalibrated: true,
    layerCount: layers,
    currentProfile: 0,
    keyboardMode: 1,
    layers: Array.from({ length: layers }, (_, i) => simLayer(i, 10, 'v3') as unknown as LayerConfig),
  });
  const fileOf = (over: Record<string, unknown> = {}, cfg: EditableConfig = current()) =>
    JSON.stringify({
      format: 'veltrix-device-config',
      version: 1,
      product: 'v3',
      config: cfg,
      ...over,
    });
  const ctx = { product: 'v3' as const, connected: true, current: current(), caps: v3Caps };

  it('names the file after the device', () => {
    expect(exportFileName('Kivo V3 / Desk #2', 'v3')).toBe('Kivo_V3_Desk_2-config.json');
    expect(exportFileName(null, 'v2-se-gen2')).toBe('v2-se-gen2-config.json');
  });

  it('exports pretty JSON with only non-empty macros, sorted', () => {
    const text = buildExportFile({
      product: 'v3',
      config: current(1),
      macros: { 5: [{ op: 4, arg1: 4, arg2: 0 }], 1: [], 0: [{ op: 5, arg1: 0, arg2: 100 }] },
      now: new Date('2026-12-15T10:00:00Z'),
    });
    const file = JSON.parse(text) as Record<string, unknown>;
    expect(text.split('\n')[1]).toBe('  "format": "veltrix-device-config",');
    expect(file).toMatchObject({ version: 1, product: 'v3', deviceName: 'My Pad', firmwareVersion: null });
    expect((file.macros as { index: number }[]).map((m) => m.index)).toEqual([0, 5]);
  });

  it.each([
    ['{', 'bad-json'],
    [JSON.stringify({ format: 'other' }), 'bad-format'],
    [fileOf({ version: 2 }), 'bad-version'],
    [fileOf({ product: 'orlo' }), 'product-mismatch'],
    [fileOf({ config: null }), 'no-config'],
    [fileOf({ macros: [{ index: 8, instructions: [] }] }), 'bad-macro'],
    [fileOf({ macros: [{ index: 1, instructions: Array(65).fill({ op: 1, arg1: 4, arg2: 0 }) }] }), 'bad-macro'],
  ])('refuses %s as %s', (text, error) => {
    expect(planImport(text, ctx)).toMatchObject({ ok: false, error });
  });

  it('names both products when the file belongs to another model', () => {
    expect(planImport(fileOf({ product: 'orlo' }), ctx)).toEqual({
      ok: false,
      error: 'product-mismatch',
      detail: 'orlo → v3',
    });
  });

  it.each([
    ['a key count that differs', (c: EditableConfig) => c.layers?.[0]?.keyRtConfigs.pop(), 'bad-keys'],
    ['a ragged keymap', (c: EditableConfig) => c.layers?.[1]?.keymaps[0]?.[2]?.pop(), 'bad-keymap'],
    [
      'dead zones over 99',
      (c: EditableConfig) => Object.assign(c.layers?.[0]?.keyRtConfigs[0] ?? {}, { deadZone: 60, releaseDeadZone: 40 }),
      'bad-range',
    ],
    [
      'a self-paired SOCD key',
      (c: EditableConfig) =>
        Object.assign(c.layers?.[2] ?? {}, { socdPairCount: 1, socdPairs: [{ key1: 2, key2: 2 }] }),
      'bad-range',
    ],
  ])('refuses %s before anything is written', (_name, spoil, error) => {
    const cfg = current();
    spoil(cfg);
    expect(planImport(fileOf({}, cfg), ctx)).toMatchObject({ ok: false, error });
  });

  it('a 4-layer file into a 3-layer device writes the first 3, clamps the profile, keeps device fields', () => {
    const cfg = current(4);
    cfg.currentProfile = 3;
    cfg.midpointCalibrated = false;
    cfg.deviceName = 'Other';
    const layer3 = cfg.layers?.[2];
    if (layer3) layer3.socdPairCount = 0;
    cfg.layers?.[1]?.keyRtConfigs.forEach((k) => (k.deadZone = 30));
    const plan = planImport(fileOf({}, cfg), ctx);
    expect(plan.ok).toBe(true);
    if (!plan.ok) return;
    expect(plan.config.layers).toHaveLength(3);
    expect(plan.droppedLayers).toBe(1);
    expect(plan.config.layers?.[1]?.keyRtConfigs[0]?.deadZone).toBe(30);
    expect(plan.config).toMatchObject({ currentProfile: 2, midpointCalibrated: true, deviceName: 'My Pad' });
  });

  it('macros: 64 without END stay, 10 without END get one, junk is skipped and bytes clamped', () => {
    const op = { op: 1, arg1: 4, arg2: 0 };
    expect(normaliseMacro(Array(64).fill(op))).toHaveLength(64);
    expect(normaliseMacro(Array(10).fill(op))).toHaveLength(11);
    expect(normaliseMacro([])).toEqual([]);
    expect(normaliseMacro([{ op: 0, arg1: 0, arg2: 0 }])).toHaveLength(1);
    expect(normaliseMacro([7, { op: 5.6, arg1: -3, arg2: 900 }])).toEqual([
      { op: 6, arg1: 0, arg2: 255 },
      { op: 0, arg1: 0, arg2: 0 },
    ]);
  });
});
