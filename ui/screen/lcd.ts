// The LCD image: crop geometry, the JPEG size ladder, and the device's stored picture (prefetch,
// download, upload with progress).
import { SCREEN_H, SCREEN_W } from './packets';

export const JPEG_PREFERRED = 24 * 1024;
export const JPEG_MAX = 32 * 1024;
export const JPEG_QUALITIES = [0.92, 0.85, 0.78, 0.7] as const;
export const MIN_CROP_W = 20;
export const RATIO = SCREEN_W / SCREEN_H;

export interface Crop {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The largest centred crop of the screen's ratio. */
export function initialCrop(iw: number, ih: number): Crop {
  const w = Math.min(iw, ih * RATIO);
  const h = w / RATIO;
  return { x: (iw - w) / 2, y: (ih - h) / 2, w, h };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function moveCrop(c: Crop, dx: number, dy: number, iw: number, ih: number): Crop {
  return { ...c, x: clamp(c.x + dx, 0, iw - c.w), y: clamp(c.y + dy, 0, ih - c.h) };
}

/** Largest width a crop anchored at (ax, ay) may grow to towards (sx, sy) within the picture. */
function maxWidth(ax: number, ay: number, sx: number, sy: number, iw: number, ih: number): number {
  const wRoom = sx > 0 ? iw - ax : ax;
  const hRoom = sy > 0 ? ih - ay : ay;
  return Math.min(wRoom, hRoom * RATIO);
}

export type Corner = 'nw' | 'ne' | 'sw' | 'se';

/** Resizes from a corner, the opposite corner fixed, keeping the ratio; at least 20 source px wide. */
export function resizeCrop(c: Crop, corner: Corner, dx: number, dy: number, iw: number, ih: number): Crop {
  const sx = corner === 'ne' || corner === 'se' ? 1 : -1;
  const sy = corner === 'sw' || corner === 'se' ? 1 : -1;
  const ax = sx > 0 ? c.x : c.x + c.w;
  const ay = sy > 0 ? c.y : c.y + c.h;
  // The larger relative movement decides.
  const byW = c.w + sx * dx;
  const byH = (c.h + sy * dy) * RATIO;
  let w = Math.abs(byW - c.w) >= Math.abs(byH - c.w) ? byW : byH;
  w = clamp(w, Math.min(MIN_CROP_W, iw), maxWidth(ax, ay, sx, sy, iw, ih));
  const h = w / RATIO;
  return { x: sx > 0 ? ax : ax - w, y: sy > 0 ? ay : ay - h, w, h };
}

/** Zooms round the crop's centre (×0.95 in, ×1.05 out), kept within the picture. */
export function zoomCrop(c: Crop, factor: number, iw: number, ih: number): Crop {
  const full = initialCrop(iw, ih);
  const w = clamp(c.w * factor, Math.min(MIN_CROP_W, full.w), full.w);
  const h = w / RATIO;
  const cx = c.x + c.w / 2;
  const cy = c.y + c.h / 2;
  return { w, h, x: clamp(cx - w / 2, 0, iw - w), y: clamp(cy - h / 2, 0, ih - h) };
}

export type LadderResult = { ok: true; quality: number; size: number; index: number } | { ok: false; size: number };

/** The first size within 24 KB, else the last (0.70) one if within 32 KB; sizes in ladder order. */
export function pickJpeg(sizes: readonly number[]): LadderResult {
  const i = sizes.findIndex((s) => s <= JPEG_PREFERRED);
  if (i >= 0) return { ok: true, quality: JPEG_QUALITIES[i] ?? 0.7, size: sizes[i] ?? 0, index: i };
  const last = sizes.length - 1;
  const size = sizes[last] ?? 0;
  return size <= JPEG_MAX && last >= 0
    ? { ok: true, quality: JPEG_QUALITIES[last] ?? 0.7, size, index: last }
    : { ok: false, size };
}

export const kb = (bytes: number): string => (bytes / 1024).toFixed(1);

/** Draws the crop into 284 × 76 over black and encodes it down the ladder. */
export async function encodeCrop(
  source: CanvasImageSource,
  crop: Crop,
): Promise<{ result: LadderResult; bytes: Uint8Array | null }> {
  const canvas = document.createElement('canvas');
  canvas.width = SCREEN_W;
  canvas.height = SCREEN_H;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('no canvas');
  ctx.fillStyle = '#000000';
  ctx.fillRect(0, 0, SCREEN_W, SCREEN_H);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(source, crop.x, crop.y, crop.w, crop.h, 0, 0, SCREEN_W, SCREEN_H);
  const blobs: Blob[] = [];
  for (const q of JPEG_QUALITIES) {
    const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, 'image/jpeg', q));
    if (!blob) throw new Error('jpeg encoding failed');
    blobs.push(blob);
    if (blob.size <= JPEG_PREFERRED) break;
  }
  const result = pickJpeg(blobs.map((b) => b.size));
  const chosen = result.ok ? blobs[result.index] : null;
  return { result, bytes: chosen ? new Uint8Array(await chosen.arrayBuffer()) : null };
}
