import { describe, expect, it } from 'vitest';
import type { EditableConfig, LayerConfig } from '../config/types';
import { capabilitiesOf, type ProductKey } from '../services/products';
import {
  applyDeviceLighting,
  colourHex,
  deviceLightingModel,
  parseColourHex,
  readDeviceLighting,
  type DeviceLighting,
} from './device-lighting';

const layer = (extra: Record<string, unknown> = {}) => ({ keyRtConfigs: [], ...extra }) as unknown as LayerConfig;

/** A configuration of the model's shape with three profiles. */
function config(model: ProductKey, extra: Record<string, unknown> = {}): EditableConfig {
  const list = [0, 1, 2].map((i) => layer({ ledMode: 1, ledBrightness: 50, ledSpeed: 50, ledColor: i, ...extra }));
  return model === 'v3' ? { layers: list, layerCount: 3 } : { profiles: list };
}

function apply(model: ProductKey, cfg: EditableConfig, change: Partial<DeviceLighting>, layerIndex = 1) {
  const capability = capabilitiesOf(model).lighting;
  const fw = deviceLightingModel(model);
  if (!capability || !fw) throw new Error(`no lighting for ${model}`);
  applyDeviceLighting(cfg, change, { capability, model: fw, layerIndex });
  return (cfg.layers ?? cfg.profiles ?? []) as LayerConfig[];
}

describe('device lighting settings', () => {
  it('V3 writes the shown layer only; the V2 family writes every profile', () => {
    const v3 = apply('v3', config('v3'), { mode: 4 });
    expect(v3.map((l) => l.ledMode)).toEqual([1, 4, 1]);
    for (const model of ['v2', 'v2-se-gen2'] as const) {
      expect(apply(model, config(model), { mode: 5 }).map((l) => l.ledMode)).toEqual([5, 5, 5]);
    }
  });

  // Each model's ranges: brightness 0..100 everywhere, speed from 0 on the V3 and from 1 on the V2 family.
  it.each([
    ['v3', { brightness: 130, speed: -4 }, { ledBrightness: 100, ledSpeed: 0 }],
    ['v3', { brightness: 42.6, speed: 99.5 }, { ledBrightness: 43, ledSpeed: 100 }],
    ['v2', { brightness: -1, speed: 0 }, { ledBrightness: 0, ledSpeed: 1 }],
    ['v2-se-gen2', { speed: 0, reactiveOverlay: true }, { ledSpeed: 1, ledReactiveOverlay: true }],
    ['v3', { flowReverse: true }, { ledFlowReverse: true }],
  ] as const)('%s %o is written as %o', (model, change, expected) => {
    const l = apply(model, config(model), change)[1];
    expect(l).toMatchObject(expected);
  });

  it('a primary colour on the V2 SE sets every per-LED colour; the others have no such list', () => {
    const se = apply('v2-se-gen2', config('v2-se-gen2', { ledColors: [1, 2, 3] }), { colour: 0x00ff80 });
    expect(se.every((l) => l.ledColor === 0x00ff80)).toBe(true);
    expect(se.map((l) => l.ledColors)).toEqual([
      [0x00ff80, 0x00ff80, 0x00ff80],
      [0x00ff80, 0x00ff80, 0x00ff80],
      [0x00ff80, 0x00ff80, 0x00ff80],
    ]);
    // A configuration without the list gets one entry per LED.
    const fresh = apply('v2-se-gen2', config('v2-se-gen2'), { colour: 0x123456 });
    expect(fresh[0]?.ledColors).toEqual([0x123456, 0x123456, 0x123456]);
    const v2 = apply('v2', config('v2'), { colour: 0x123456 });
    expect(v2[0]?.ledColors).toBeUndefined();
    expect(v2[0]?.ledColor).toBe(0x123456);
  });

  it('reads what the layer holds, with a missing colour as none and odd values held to range', () => {
    expect(readDeviceLighting(layer({ ledMode: 6, ledBrightness: 128, ledSpeed: 20, ledFlowReverse: true }))).toEqual({
      mode: 6,
      brightness: 100,
      speed: 20,
      colour: null,
      reactiveOverlay: false,
      flowReverse: true,
    });
    expect(readDeviceLighting(null)).toBeNull();
    expect(colourHex(null)).toBe('#FF8855');
    expect(colourHex(0x0a0b0c)).toBe('#0A0B0C');
  });

  it.each([
    ['#ff8000', 0xff8000],
    ['#FF8000', 0xff8000],
    [' #000000 ', 0],
    ['#ff800', null],
    ['ff8000', null],
    ['#gg0000', null],
  ])('parses %j as %j', (text, value) => {
    expect(parseColourHex(text)).toBe(value);
  });

  it('knows the firmware mode list of each model with a lighting card', () => {
    expect(deviceLightingModel('v3')?.modes).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(deviceLightingModel('v2-se-gen2')?.modes).toEqual([0, 3, 4, 5, 6, 7, 8, 10, 11]);
    expect(deviceLightingModel('v2-se-gen2')?.flowMode).toBe(5);
    expect(deviceLightingModel('orlo')).toBeNull();
  });
});
