// Per-key travel over the last seconds, for the monitor's graph. Bounded in time and in count, so a
// view left open for hours holds the same memory as after its first seconds.

export interface TravelSample {
  at: number;
  values: Uint8Array;
}

export class TravelHistory {
  private samples: TravelSample[] = [];

  constructor(
    readonly windowMs = 5000,
    readonly capacity = 400,
  ) {}

  /** Adds the travel of every key (0..100) at time `at` (ms) and drops what left the window. */
  push(at: number, values: readonly number[]): void {
    const last = this.samples[this.samples.length - 1];
    // A clock that went back (a restarted view, a test's fake time) would draw lines backwards.
    if (last && at < last.at) this.samples = [];
    this.samples.push({ at, values: Uint8Array.from(values, (v) => Math.min(100, Math.max(0, Math.round(v)))) });
    let drop = 0;
    while (drop < this.samples.length - 1 && (this.samples[drop] as TravelSample).at < at - this.windowMs) drop++;
    drop = Math.max(drop, this.samples.length - this.capacity);
    if (drop > 0) this.samples.splice(0, drop);
  }

  clear(): void {
    this.samples = [];
  }

  get size(): number {
    return this.samples.length;
  }

  get latestAt(): number | null {
    return this.samples[this.samples.length - 1]?.at ?? null;
  }

  /** The samples kept, oldest first. */
  all(): readonly TravelSample[] {
    return this.samples;
  }

  /** Keys whose travel rose above zero within the window, in key order. */
  moving(): number[] {
    const out = new Set<number>();
    for (const s of this.samples) s.values.forEach((v, k) => v > 0 && out.add(k));
    return [...out].sort((a, b) => a - b);
  }
}

/**
 * Canvas points of one key: x by age (`now` at the right edge, `windowMs` ago at the left), y by
 * travel (0 % at the bottom, 100 % at the top). A sample before the window gives the line's start at
 * the left edge, interpolated to the window's start.
 */
export function seriesPoints(
  samples: readonly TravelSample[],
  key: number,
  now: number,
  windowMs: number,
  width: number,
  height: number,
): [number, number][] {
  const from = now - windowMs;
  const first = samples.findIndex((s) => s.at >= from);
  if (first < 0) return [];
  const x = (at: number) => ((at - from) / windowMs) * width;
  const y = (v: number) => height - (v / 100) * height;
  const out: [number, number][] = [];
  const before = samples[first - 1];
  const after = samples[first] as TravelSample;
  if (before && after.at > from) {
    const a = before.values[key] ?? 0;
    const b = after.values[key] ?? 0;
    out.push([0, y(a + ((b - a) * (from - before.at)) / (after.at - before.at))]);
  }
  for (let i = first; i < samples.length; i++) {
    const s = samples[i] as TravelSample;
    out.push([x(s.at), y(s.values[key] ?? 0)]);
  }
  return out;
}
