import { describe, expect, it } from 'vitest';
import { breathingPeriodMs, builtinFrame, parseColour } from './effects';
import { v3LedPacket } from './packets';

const rgb = (b: Uint8Array) => Array.from({ length: b.length / 3 }, (_, i) => [...b.slice(i * 3, i * 3 + 3)]);
const base = { n: 7, t: 0, speed: 50, colour: '#ff8000', freq: null };

describe('built-in effects', () => {
  it('rainbow at t = 0 spreads the hues over 7 LEDs', () => {
    expect(rgb(builtinFrame('rainbow', base))).toEqual([
      [255, 0, 0],
      [255, 219, 0],
      [73, 255, 0],
      [0, 255, 146],
      [0, 146, 255],
      [73, 0, 255],
      [255, 0, 219],
    ]);
  });

  it.each([
    // base hue after 1.5 s: t / 20 × (0.2 + s): 15° at speed 0, 90° at speed 100
    [0, [255, 64, 0]],
    [100, [128, 255, 0]],
  ])('rainbow at speed %i after 1.5 s', (speed, want) => {
    expect(rgb(builtinFrame('rainbow', { ...base, n: 1, t: 1500, speed }))[0]).toEqual(want);
  });

  it.each([
    [0, 3900],
    [50, 2400],
    [100, 900],
    [150, 900],
    [-5, 3900],
  ])('breathing period at speed %i is %i ms', (speed, d) => {
    expect(breathingPeriodMs(speed)).toBeCloseTo(d, 6);
  });

  it.each([0, 50, 100])('breathing at speed %i: 10 %% at 0, 55 %% at d/4, full at d/2', (speed) => {
    const d = breathingPeriodMs(speed);
    const at = (t: number) => rgb(builtinFrame('breathing', { ...base, n: 2, speed, t }));
    expect(at(0)).toEqual([
      [26, 13, 0],
      [26, 13, 0],
    ]);
    expect(at(d / 4)[1]).toEqual([140, 70, 0]);
    expect(at(d / 2)[0]).toEqual([255, 128, 0]);
  });

  it.each([
    ['#ff8000', [255, 128, 0]],
    ['#FF8000', [255, 128, 0]],
    ['ff8000', [255, 255, 255]],
    ['#ff80', [255, 255, 255]],
    ['red', [255, 255, 255]],
  ])('static %s', (colour, want) => {
    expect(parseColour(colour)).toEqual(want);
    expect(rgb(builtinFrame('static', { ...base, colour }))).toEqual(Array(7).fill(want));
  });

  it.each([
    { name: 'no capture', freq: null, want: [Array(3).fill([0, 0, 0])].flat() },
    { name: 'empty spectrum', freq: new Uint8Array(0), want: Array(3).fill([0, 0, 0]) },
    {
      name: 'lowest 70 % in bands',
      freq: Uint8Array.from([10, 255, 0, 51, 0, 0, 102, 255, 255, 255]),
      want: [
        [255, 0, 0],
        [0, 51, 0],
        [0, 0, 102],
      ],
    },
    {
      name: 'fewer bins than LEDs',
      freq: Uint8Array.from([255, 0]),
      want: [
        [255, 0, 0],
        [0, 255, 0],
        [0, 0, 255],
      ],
    },
  ])('audio: $name', ({ freq, want }) => {
    expect(rgb(builtinFrame('audio', { ...base, n: 3, freq }))).toEqual(want);
  });
});

describe('V3 LED packet', () => {
  it('is 0x4C, the frame, zeros to 1024 bytes', () => {
    const frame = Uint8Array.from(Array(7).fill([255, 128, 0]).flat() as number[]);
    const p = v3LedPacket(frame);
    expect(p.length).toBe(1024);
    expect(p[0]).toBe(0x4c);
    expect([...p.slice(1, 22)]).toEqual([...frame]);
    expect(p.slice(22).every((b) => b === 0)).toBe(true);
  });

  it('cuts a frame longer than the packet', () => {
    const p = v3LedPacket(new Uint8Array(2000).fill(7));
    expect(p.length).toBe(1024);
    expect(p[1023]).toBe(7);
  });
});
