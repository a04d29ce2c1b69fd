import { describe, expect, it } from 'vitest';
import { compositeFrames, gifFrameAt, gifFrameSize, GIF_BUDGET_BYTES } from './gif';

const RED = [255, 0, 0, 255];
const BLUE = [0, 0, 255, 255];
const CLEAR = [0, 0, 0, 0];

function patch(w: number, h: number, px: number[][]) {
  return new Uint8ClampedArray(Array.from({ length: w * h }, (_, i) => px[i % px.length] ?? CLEAR).flat());
}

function run(frames: Parameters<typeof compositeFrames>[0], w: number, h: number): number[][][] {
  const out: number[][][] = [];
  compositeFrames(frames, w, h, (rgba) => {
    const px: number[][] = [];
    for (let i = 0; i < rgba.length; i += 4) px.push([...rgba.subarray(i, i + 4)]);
    out.push(px);
  });
  return out;
}

describe('GIF frames', () => {
  const base = { dims: { left: 0, top: 0, width: 2, height: 1 }, delay: 50 };

  it.each([
    // disposal 1 keeps the frame; the next frame's transparent pixel shows it through.
    [
      1,
      [
        [RED, RED],
        [BLUE, RED],
      ],
    ],
    // disposal 2 clears the frame's area to transparent.
    [
      2,
      [
        [RED, RED],
        [BLUE, CLEAR],
      ],
    ],
    // disposal 3 restores what was there before the frame.
    [
      3,
      [
        [RED, RED],
        [BLUE, CLEAR],
      ],
    ],
  ])('disposal %d', (disposalType, want) => {
    const frames = [
      { ...base, disposalType, patch: patch(2, 1, [RED]) },
      { ...base, disposalType: 1, dims: { left: 0, top: 0, width: 1, height: 1 }, patch: patch(1, 1, [BLUE]) },
    ];
    expect(run(frames, 2, 1)).toEqual(want);
  });

  it('ignores pixels of a frame that lie outside the picture', () => {
    const frames = [
      { ...base, disposalType: 0, dims: { left: 1, top: 0, width: 2, height: 1 }, patch: patch(2, 1, [BLUE]) },
    ];
    expect(run(frames, 2, 1)).toEqual([[CLEAR, BLUE]]);
  });

  it('shrinks frames into the box and all frames into the budget', () => {
    expect(gifFrameSize(100, 50, 10)).toEqual({ width: 100, height: 50 });
    expect(gifFrameSize(2000, 500, 1)).toEqual({ width: 568, height: 142 });
    const many = gifFrameSize(568, 152, 4096);
    expect(many.width * many.height * 4 * 4096).toBeLessThanOrEqual(GIF_BUDGET_BYTES);
    expect(many.width).toBeGreaterThan(0);
  });

  it('picks the frame by the time since loading, looping', () => {
    const delays = [100, 50, 100];
    expect([0, 99, 100, 149, 150, 249, 250, 500].map((t) => gifFrameAt(delays, 250, t))).toEqual([
      0, 0, 1, 1, 2, 2, 0, 0,
    ]);
  });
});
