// Response curves: gamma curves and anchored curves (monotone cubic Hermite), on axes of 0..200.

export interface Anchor {
  x: number;
  y: number;
}

export const CURVE_MAX = 200;
export const MAX_ANCHORS = 5;
/** Closest two anchors (or an anchor and an end point) may come while editing. */
export const ANCHOR_SPACING = 8;
export const THUMBNAIL_POINTS = 17;

/** Stored gamma (×10) as the exponent; 0 and anything outside 3..30 are linear. */
export function gammaExponent(stored: number): number {
  return Number.isFinite(stored) && stored >= 3 && stored <= 30 ? stored / 10 : 1;
}

export function isLinearGamma(stored: number): boolean {
  return gammaExponent(stored) === 1;
}

export function evalGamma(stored: number, x: number): number {
  const t = Math.min(1, Math.max(0, x / CURVE_MAX));
  return Math.pow(t, gammaExponent(stored)) * CURVE_MAX;
}

/**
 * Slider 0..100 → stored gamma ×10: 0..50 runs 3..10, 50..100 runs 10..30. Worked in integers so
 * that no float error decides the rounding; the one tie (slider 25 → 6.5) goes to the even tenth, 6.
 */
export function sliderToGamma(slider: number): number {
  const s = Math.min(100, Math.max(0, Math.round(slider)));
  if (s >= 50) return 10 + Math.round((2 * (s - 50)) / 5);
  const num = 150 + 7 * s; // stored × 50
  const whole = Math.floor(num / 50);
  const rest = num - whole * 50;
  if (rest > 25) return whole + 1;
  if (rest < 25) return whole;
  return whole % 2 === 0 ? whole : whole + 1;
}

export function gammaToSlider(stored: number): number {
  const g = gammaExponent(stored) * 10;
  return g <= 10 ? Math.round(((g - 3) * 50) / 7) : Math.round(50 + ((g - 10) * 5) / 2);
}

/** Flat pool form (x1, y1, x2, y2, …) → anchors. */
export function anchorsFromFlat(flat: readonly number[]): Anchor[] {
  const out: Anchor[] = [];
  for (let i = 0; i + 1 < flat.length; i += 2) out.push({ x: flat[i] as number, y: flat[i + 1] as number });
  return out;
}

export function flatFromAnchors(anchors: readonly Anchor[]): number[] {
  return anchors.flatMap((a) => [a.x, a.y]);
}

/** Sorted, x rounded into 1..199 and strictly increasing, y into 0..200 and never decreasing, at most 5. */
export function normaliseAnchors(anchors: readonly Anchor[]): Anchor[] {
  const clamped = anchors
    .filter((a) => Number.isFinite(a.x) && Number.isFinite(a.y))
    .map((a) => ({
      x: Math.min(199, Math.max(1, Math.round(a.x))),
      y: Math.min(CURVE_MAX, Math.max(0, Math.round(a.y))),
    }));
  clamped.sort((a, b) => a.x - b.x);
  const out: Anchor[] = [];
  for (const a of clamped) {
    const prev = out.at(-1);
    if (prev && a.x <= prev.x) continue;
    out.push({ x: a.x, y: Math.max(a.y, prev?.y ?? 0) });
    if (out.length === MAX_ANCHORS) break;
  }
  return out;
}

/**
 * The curve through the anchors with (0, 0) and (200, 200) added: Fritsch–Carlson monotone cubic
 * Hermite, the same construction as the device layer's anchor table.
 */
export function hermiteCurve(anchors: readonly Anchor[]): (x: number) => number {
  const sorted = anchors
    .map((a) => ({ x: Math.min(199, Math.max(1, a.x)), y: Math.min(CURVE_MAX, Math.max(0, a.y)) }))
    .sort((a, b) => a.x - b.x);
  const xs = [0];
  const ys = [0];
  const last = (v: number[]) => v[v.length - 1] ?? 0;
  for (const a of sorted) {
    if (a.x <= last(xs)) continue;
    xs.push(a.x);
    ys.push(Math.max(a.y, last(ys)));
  }
  xs.push(CURVE_MAX);
  ys.push(Math.max(CURVE_MAX, last(ys)));
  const n = xs.length;
  const X = (i: number) => xs[i] ?? 0;
  const Y = (i: number) => ys[i] ?? 0;
  const d = Array.from({ length: n - 1 }, (_, i) => (Y(i + 1) - Y(i)) / (X(i + 1) - X(i)));
  const D = (i: number) => d[i] ?? 0;
  const m = Array.from({ length: n }, (_, i) =>
    i === 0 ? D(0) : i === n - 1 ? D(n - 2) : D(i - 1) * D(i) <= 0 ? 0 : (D(i - 1) + D(i)) / 2,
  );
  const M = (i: number) => m[i] ?? 0;
  for (let i = 0; i + 1 < n; i++) {
    if (D(i) === 0) {
      m[i] = 0;
      m[i + 1] = 0;
      continue;
    }
    const a = M(i) / D(i);
    const b = M(i + 1) / D(i);
    const s = a * a + b * b;
    if (s > 9) {
      const t = 3 / Math.sqrt(s);
      m[i] = t * a * D(i);
      m[i + 1] = t * b * D(i);
    }
  }
  return (xIn: number) => {
    const x = Math.min(CURVE_MAX, Math.max(0, xIn));
    let seg = 0;
    while (seg + 2 < n && x > X(seg + 1)) seg++;
    const h = X(seg + 1) - X(seg);
    const t = (x - X(seg)) / h;
    const t2 = t * t;
    const t3 = t2 * t;
    const y =
      (2 * t3 - 3 * t2 + 1) * Y(seg) +
      (t3 - 2 * t2 + t) * h * M(seg) +
      (-2 * t3 + 3 * t2) * Y(seg + 1) +
      (t3 - t2) * h * M(seg + 1);
    return Math.min(CURVE_MAX, Math.max(0, y));
  };
}

/** A key's curve of one kind: its anchors when it has any, else its gamma. */
export function curveFunction(anchors: readonly Anchor[], gammaStored: number): (x: number) => number {
  return anchors.length > 0 ? hermiteCurve(anchors) : (x) => evalGamma(gammaStored, x);
}

/** Points of a thumbnail: every 12.5 units from 0 to 200. */
export function thumbnail(fn: (x: number) => number, points = THUMBNAIL_POINTS): number[] {
  return Array.from({ length: points }, (_, i) => fn((i * CURVE_MAX) / (points - 1)));
}

export const PRESETS: { id: 'linear' | 'sensitive' | 'sluggish' | 's-curve'; anchors: Anchor[] }[] = [
  { id: 'linear', anchors: [] },
  {
    id: 'sensitive',
    anchors: [
      { x: 50, y: 120 },
      { x: 130, y: 185 },
    ],
  },
  {
    id: 'sluggish',
    anchors: [
      { x: 70, y: 30 },
      { x: 150, y: 120 },
    ],
  },
  {
    id: 's-curve',
    anchors: [
      { x: 60, y: 35 },
      { x: 140, y: 165 },
    ],
  },
];

/**
 * Double-click on empty plot space at x: the anchors afterwards, or null when refused (5 anchors, or
 * another within the spacing). A first anchor on a non-linear gamma curve brings three anchors sampled
 * from that curve, so that the shape the user saw does not jump.
 */
export function addAnchor(anchors: readonly Anchor[], xIn: number, gammaStored: number): Anchor[] | null {
  const x = Math.min(CURVE_MAX - ANCHOR_SPACING, Math.max(ANCHOR_SPACING, Math.round(xIn)));
  if (anchors.length >= MAX_ANCHORS) return null;
  if (anchors.some((a) => Math.abs(a.x - x) < ANCHOR_SPACING)) return null;
  const fn = curveFunction(anchors, gammaStored);
  const next = [...anchors];
  if (anchors.length === 0 && !isLinearGamma(gammaStored)) {
    for (const sx of [50, 100, 150]) {
      if (Math.abs(sx - x) >= ANCHOR_SPACING) next.push({ x: sx, y: Math.round(fn(sx)) });
    }
  }
  next.push({ x, y: Math.round(fn(x)) });
  return next.sort((a, b) => a.x - b.x);
}

/** Where anchor i may go: between its neighbours ((0, 0) and (200, 200) at the ends). */
export function dragBounds(anchors: readonly Anchor[], i: number): { x0: number; x1: number; y0: number; y1: number } {
  const prev = anchors[i - 1] ?? { x: 0, y: 0 };
  const next = anchors[i + 1] ?? { x: CURVE_MAX, y: CURVE_MAX };
  return { x0: prev.x + ANCHOR_SPACING, x1: next.x - ANCHOR_SPACING, y0: prev.y, y1: next.y };
}

export function moveAnchor(anchors: readonly Anchor[], i: number, x: number, y: number): Anchor[] {
  const b = dragBounds(anchors, i);
  const out = anchors.map((a) => ({ ...a }));
  if (!out[i]) return out;
  out[i] = {
    x: Math.round(Math.min(b.x1, Math.max(b.x0, x))),
    y: Math.round(Math.min(b.y1, Math.max(b.y0, y))),
  };
  return out;
}

export function removeAnchor(anchors: readonly Anchor[], i: number): Anchor[] {
  return anchors.filter((_, k) => k !== i);
}
