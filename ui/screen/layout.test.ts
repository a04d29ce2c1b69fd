import { describe, expect, it } from 'vitest';
import {
  addWidget,
  clampMove,
  emptyLayout,
  guides,
  parseComponentFile,
  parseSceneFile,
  reId,
  sceneFile,
  snapMove,
} from './layout';

const scene = (layout: unknown, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ format: 'veltrix-screen-scene', version: 1, name: 'S', layout, ...extra });
const w = (over: Record<string, unknown> = {}) => ({
  id: 'x',
  type: 'clock',
  rect: { x: 0, y: 0, w: 100, h: 40 },
  z: 0,
  ...over,
});

describe('scene files', () => {
  it('round-trips a scene with new widget ids', () => {
    const { layout } = addWidget(emptyLayout('#101010'), 'cpu');
    const parsed = parseSceneFile(sceneFile({ id: 's', name: 'Mine', layout }));
    if (parsed === 'format') throw new Error('rejected');
    expect(parsed.name).toBe('Mine');
    expect(parsed.layout.background).toBe('#101010');
    expect(parsed.layout.widgets[0]?.type).toBe('cpu');
    expect(parsed.layout.widgets[0]?.id).not.toBe(layout.widgets[0]?.id);
  });

  it.each([
    ['not JSON', '{'],
    ['another format', JSON.stringify({ format: 'other', layout: { widgets: [] } })],
    ['no widgets list', scene({ background: '#000' })],
    ['unknown widget type', scene({ widgets: [w({ type: 'hologram' })] })],
    ['infinite rect', scene({ widgets: [w({ rect: { x: 0, y: 0, w: 'W', h: 1 } })] }).replace('"W"', '1e999')],
    ['string coordinates', scene({ widgets: [w({ rect: { x: '0', y: 0, w: 10, h: 10 } })] })],
    ['fractional z', scene({ widgets: [w({ z: 1.5 })] })],
    ['config not an object', scene({ widgets: [w({ config: 'x' })] })],
  ])('rejects %s', (_n, text) => expect(parseSceneFile(text)).toBe('format'));

  it('clamps rects onto the screen and fills in a missing name and background', () => {
    const parsed = parseSceneFile(
      JSON.stringify({
        format: 'veltrix-screen-scene',
        layout: { widgets: [w({ rect: { x: -5000, y: 900, w: 99999, h: 2.4 } })] },
      }),
    );
    if (parsed === 'format') throw new Error('rejected');
    expect(parsed.name).toBeNull();
    expect(parsed.layout.background).toBe('#000000');
    expect(parsed.layout.widgets[0]?.rect).toEqual({ x: 8 - 4096, y: 68, w: 4096, h: 8 });
  });

  it('re-ids every widget of a duplicated layout, and ids never repeat', () => {
    let l = emptyLayout();
    for (let i = 0; i < 3; i++) l = addWidget(l, 'clock').layout;
    const ids = new Set([...l.widgets, ...reId(l).widgets, ...reId(l).widgets].map((x) => x.id));
    expect(ids.size).toBe(9);
  });
});

describe('component files', () => {
  it('takes a non-positive size as 130 × 44 and rejects a non-string type', () => {
    const c = parseComponentFile(JSON.stringify({ format: 'veltrix-screen-component', type: 'cpu', w: 0, h: -1 }));
    expect(c).toMatchObject({ type: 'cpu', w: 130, h: 44, config: {}, style: {} });
    expect(parseComponentFile(JSON.stringify({ format: 'veltrix-screen-component', type: 3 }))).toBe('format');
    expect(parseComponentFile(JSON.stringify({ format: 'veltrix-screen-scene', type: 'cpu' }))).toBe('format');
  });
});

describe('editor geometry', () => {
  it('snaps the left edge, else the right edge, else the centre, within 4 px', () => {
    expect(guides([w({ id: 'o', rect: { x: 100, y: 0, w: 50, h: 20 } }), w({ id: 'me' })], 'me').xs).toEqual([
      0, 142, 284, 100, 125, 150,
    ]);
    expect([48, 28, 38, 10, 46].map((x) => snapMove(x, 20, [50]))).toEqual([50, 30, 40, 10, 50]);
  });

  it('keeps 8 px of a moved widget on the screen', () => {
    expect(clampMove(-500, 0, 130, 44)).toEqual({ x: -122, y: 0 });
    expect(clampMove(300, 100, 130, 44)).toEqual({ x: 276, y: 68 });
  });
});
