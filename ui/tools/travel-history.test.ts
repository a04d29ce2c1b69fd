import { describe, expect, it } from 'vitest';
import { seriesPoints, TravelHistory } from './travel-history';

describe('travel history', () => {
  it('keeps the window plus nothing older, and never more than its capacity', () => {
    const h = new TravelHistory(1000, 5);
    for (let at = 0; at <= 2000; at += 250) h.push(at, [at / 20]);
    // 1000..2000 in 250 ms steps: five samples, the oldest at the window's edge.
    expect(h.all().map((s) => s.at)).toEqual([1000, 1250, 1500, 1750, 2000]);
    const crowded = new TravelHistory(60_000, 5);
    for (let at = 0; at < 100; at++) crowded.push(at, [1]);
    expect(crowded.size).toBe(5);
    expect(crowded.all()[0]?.at).toBe(95);
  });

  it('clamps and rounds travel into 0..100, and starts over when time goes back', () => {
    const h = new TravelHistory();
    h.push(10, [-4, 49.6, 250]);
    expect([...(h.all()[0]?.values ?? [])]).toEqual([0, 50, 100]);
    h.push(5, [1, 1, 1]);
    expect(h.size).toBe(1);
    expect(h.latestAt).toBe(5);
  });

  it('names the keys that moved within the window', () => {
    const h = new TravelHistory(1000);
    h.push(0, [0, 30, 0, 0]);
    h.push(500, [0, 0, 0, 80]);
    expect(h.moving()).toEqual([1, 3]);
    h.push(1600, [0, 0, 0, 0]);
    expect(h.moving()).toEqual([]);
  });
});

describe('travel graph points', () => {
  const h = new TravelHistory(1000);
  h.push(0, [0, 100]);
  h.push(500, [50, 100]);
  h.push(1000, [100, 0]);
  it.each([
    // [key, now, points on a 200 × 100 canvas]
    [
      0,
      1000,
      [
        [0, 100],
        [100, 50],
        [200, 0],
      ],
    ],
    [
      1,
      1000,
      [
        [0, 0],
        [100, 0],
        [200, 100],
      ],
    ],
    // Later: the line starts at the window's edge, between the samples on either side of it.
    [
      0,
      1250,
      [
        [0, 75],
        [50, 50],
        [150, 0],
      ],
    ],
    [
      0,
      1500,
      [
        [0, 50],
        [100, 0],
      ],
    ],
    [0, 2100, []],
  ])('key %i at %i ms', (key, now, points) => {
    expect(seriesPoints(h.all(), key, now, 1000, 200, 100)).toEqual(points);
  });
});
