// The built-in stream effects: pure functions of time, speed, colour and spectrum.
import { hsv, type Rgb } from '../scripting/core';

export type BuiltinEffect = 'rainbow' | 'static' | 'breathing' | 'audio';
export type StreamEffect = BuiltinEffect | 'script';
export const STREAM_EFFECTS: readonly StreamEffect[] = ['rainbow', 'static', 'breathing', 'audio', 'script'];

/** "#rrggbb"; anything else is white. */
export function parseColour(text: string): Rgb {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text.trim());
  if (!m) return [255, 255, 255];
  return [parseInt(m[1] ?? 'ff', 16), parseInt(m[2] ?? 'ff', 16), parseInt(m[3] ?? 'ff', 16)];
}

const unitSpeed = (speed: number) => Math.min(100, Math.max(0, Number.isFinite(speed) ? speed : 0)) / 100;

export function breathingPeriodMs(speed: number): number {
  return 3000 * (1.3 - unitSpeed(speed));
}

export interface EffectInputs {
  n: number;
  t: number;
  speed: number;
  colour: string;
  freq: Uint8Array | null;
}

/** n × 3 bytes of one frame of a built-in effect. */
export function builtinFrame(effect: BuiltinEffect, x: EffectInputs): Uint8Array {
  const out = new Uint8Array(x.n * 3);
  const put = (i: number, [r, g, b]: Rgb) => {
    out[i * 3] = r;
    out[i * 3 + 1] = g;
    out[i * 3 + 2] = b;
  };
  const s = unitSpeed(x.speed);
  switch (effect) {
    case 'static': {
      const c = parseColour(x.colour);
      for (let i = 0; i < x.n; i++) put(i, c);
      break;
    }
    case 'breathing': {
      const d = breathingPeriodMs(x.speed);
      const p = 0.1 + 0.9 * (0.5 - 0.5 * Math.cos((2 * Math.PI * x.t) / d));
      const [r, g, b] = parseColour(x.colour);
      for (let i = 0; i < x.n; i++) put(i, [Math.round(r * p), Math.round(g * p), Math.round(b * p)]);
      break;
    }
    case 'rainbow': {
      const h0 = (x.t / 20) * (0.2 + s);
      for (let i = 0; i < x.n; i++) put(i, hsv(h0 + (360 * i) / x.n, 1, 1));
      break;
    }
    case 'audio': {
      const f = x.freq;
      if (!f || f.length === 0) break;
      const m = Math.max(1, Math.floor(0.7 * f.length));
      for (let i = 0; i < x.n; i++) {
        const from = Math.floor((i * m) / x.n);
        const to = Math.max(from + 1, Math.floor(((i + 1) * m) / x.n));
        let peak = 0;
        for (let k = from; k < to; k++) peak = Math.max(peak, f[k] ?? 0);
        put(i, hsv((240 * i) / Math.max(1, x.n - 1), 1, peak / 255));
      }
      break;
    }
  }
  return out;
}
