import { describe, expect, it } from 'vitest';
import { initialCrop, moveCrop, pickJpeg, resizeCrop, zoomCrop, RATIO } from './lcd';

const K = 1024;

describe('JPEG ladder', () => {
  it.each([
    ['first within 24 KB', [30 * K, 23 * K], { ok: true, quality: 0.85, size: 23 * K }],
    ['first step fits', [10 * K], { ok: true, quality: 0.92, size: 10 * K }],
    ['only 0.70 within 32 KB', [40 * K, 36 * K, 33 * K, 31 * K], { ok: true, quality: 0.7, size: 31 * K }],
    ['exactly 32 KB at 0.70', [40 * K, 36 * K, 33 * K, 32 * K], { ok: true, quality: 0.7, size: 32 * K }],
    ['too large at 0.70', [60 * K, 50 * K, 40 * K, 33 * K], { ok: false, size: 33 * K }],
  ])('%s', (_n, sizes, want) => expect(pickJpeg(sizes)).toMatchObject(want));
});

describe('crop geometry', () => {
  const ratio = (c: { w: number; h: number }) => c.w / c.h;

  it('starts as the largest centred crop of the screen ratio', () => {
    expect(initialCrop(1000, 1000)).toEqual({ x: 0, y: (1000 - 1000 / RATIO) / 2, w: 1000, h: 1000 / RATIO });
    const wide = initialCrop(4000, 500);
    expect(wide.h).toBe(500);
    expect(wide.x).toBeCloseTo((4000 - 500 * RATIO) / 2);
  });

  it('moves within the picture', () => {
    const c = initialCrop(1000, 1000);
    expect(moveCrop(c, 50, -9999, 1000, 1000)).toMatchObject({ x: 0, y: 0 });
  });

  it('resizes from a corner keeping the ratio, the opposite corner fixed, at least 20 px wide', () => {
    const c = { x: 100, y: 100, w: 284, h: 76 };
    const grown = resizeCrop(c, 'se', 100, 0, 1000, 1000);
    expect(grown).toMatchObject({ x: 100, y: 100, w: 384 });
    expect(ratio(grown)).toBeCloseTo(RATIO);
    const shrunk = resizeCrop(c, 'nw', 1000, 0, 1000, 1000);
    expect(shrunk.w).toBe(20);
    expect(shrunk.x + shrunk.w).toBeCloseTo(384);
    expect(shrunk.y + shrunk.h).toBeCloseTo(176);
    const capped = resizeCrop(c, 'se', 5000, 0, 1000, 1000);
    expect(capped.x + capped.w).toBeCloseTo(1000);
  });

  it('zooms round the centre and never past the picture', () => {
    const c = { x: 100, y: 100, w: 284, h: 76 };
    const z = zoomCrop(c, 0.95, 1000, 1000);
    expect(z.x + z.w / 2).toBeCloseTo(242);
    expect(z.w).toBeCloseTo(269.8);
    let out = c;
    for (let i = 0; i < 100; i++) out = zoomCrop(out, 1.05, 1000, 1000);
    expect(out).toMatchObject({ x: 0, w: 1000 });
    expect(out.y + out.h).toBeLessThanOrEqual(1000);
  });
});
