// GIFs decoded once into whole composited frames (disposal and transparency applied), shrunk so
// that all frames of one file stay within a memory budget.
import { decompressFrames, parseGIF, type ParsedFrame } from 'gifuct-js';

export const MAX_GIF_FRAMES = 4096;
export const DEFAULT_FRAME_MS = 100;
/** Pixel memory all frames of one GIF may take once decoded. */
export const GIF_BUDGET_BYTES = 48 * 1024 * 1024;
/** Frames are never kept larger than this box: the screen at twice its size. */
export const GIF_MAX_W = 568;
export const GIF_MAX_H = 152;

/** The size frames are kept at: within the box and, all frames together, within the budget. */
export function gifFrameSize(width: number, height: number, frames: number, budget = GIF_BUDGET_BYTES) {
  let k = Math.min(1, GIF_MAX_W / width, GIF_MAX_H / height);
  const bytes = width * k * height * k * 4 * Math.max(1, frames);
  if (bytes > budget) k *= Math.sqrt(budget / bytes);
  return { width: Math.max(1, Math.floor(width * k)), height: Math.max(1, Math.floor(height * k)) };
}

type FramePatch = Pick<ParsedFrame, 'dims' | 'patch' | 'disposalType' | 'delay'>;

/**
 * Runs the GIF's frames over one canvas-sized RGBA buffer, handing each whole picture to `emit`
 * (the buffer is reused: copy what you keep).
 */
export function compositeFrames(
  frames: readonly FramePatch[],
  width: number,
  height: number,
  emit: (rgba: Uint8ClampedArray, delayMs: number) => void,
): void {
  const canvas = new Uint8ClampedArray(width * height * 4);
  for (const f of frames) {
    const { left, top, width: fw, height: fh } = f.dims;
    const saved = f.disposalType === 3 ? canvas.slice() : null;
    for (let y = 0; y < fh; y++) {
      const cy = top + y;
      if (cy < 0 || cy >= height) continue;
      for (let x = 0; x < fw; x++) {
        const cx = left + x;
        if (cx < 0 || cx >= width) continue;
        const s = (y * fw + x) * 4;
        if ((f.patch[s + 3] ?? 0) === 0) continue;
        canvas.set(f.patch.subarray(s, s + 4), (cy * width + cx) * 4);
      }
    }
    emit(canvas, f.delay > 0 ? f.delay : DEFAULT_FRAME_MS);
    if (f.disposalType === 2) {
      for (let y = Math.max(0, top); y < Math.min(height, top + fh); y++) {
        canvas.fill(0, (y * width + Math.max(0, left)) * 4, (y * width + Math.min(width, left + fw)) * 4);
      }
    } else if (saved) canvas.set(saved);
  }
}

export interface GifFrames {
  frames: CanvasImageSource[];
  delays: number[];
  total: number;
  width: number;
  height: number;
}

export class GifError extends Error {}

/** Decodes into frame canvases; throws GifError('no-frames') when there is none. */
export function decodeGif(bytes: Uint8Array): GifFrames {
  const parsed = parseGIF(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
  const all = decompressFrames(parsed, true).slice(0, MAX_GIF_FRAMES);
  if (all.length === 0) throw new GifError('no-frames');
  const { width, height } = parsed.lsd;
  const size = gifFrameSize(width, height, all.length);
  const full = new OffscreenCanvas(width, height);
  const fullCtx = full.getContext('2d');
  if (!fullCtx) throw new GifError('no-canvas');
  const out: GifFrames = { frames: [], delays: [], total: 0, width: size.width, height: size.height };
  compositeFrames(all, width, height, (rgba, delay) => {
    fullCtx.putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
    const small = new OffscreenCanvas(size.width, size.height);
    small.getContext('2d')?.drawImage(full, 0, 0, size.width, size.height);
    out.frames.push(small);
    out.delays.push(delay);
    out.total += delay;
  });
  return out;
}

/** The frame shown `elapsed` ms after loading, looping over the total length. */
export function gifFrameAt(delays: readonly number[], total: number, elapsed: number): number {
  if (delays.length === 0 || total <= 0) return 0;
  let t = ((elapsed % total) + total) % total;
  for (let i = 0; i < delays.length; i++) {
    t -= delays[i] ?? 0;
    if (t < 0) return i;
  }
  return delays.length - 1;
}
