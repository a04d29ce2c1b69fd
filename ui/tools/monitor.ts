// What the monitor shows for a key from a debug snapshot.
import { keyAnchors } from '@/config/curve-pool';
import { curveFunction } from '@/config/curves';
import type { LayerConfig } from '@/config/types';

/** Travel 0..200 through the key's trigger curve of the given profile, as a whole percent 0..100. */
export function travelPercent(layer: LayerConfig | null, key: number, pressPercentage: number): number {
  const gamma = layer?.keyRtConfigs[key]?.rtCurve ?? 0;
  const y = curveFunction(keyAnchors(layer, key, 'rt'), gamma)(pressPercentage);
  const pct = Math.floor(y / 2);
  return Number.isFinite(pct) ? Math.min(100, Math.max(0, pct)) : 0;
}

export interface HallKeySnapshot {
  rawAdc?: number;
  pressPercentage?: number;
  isPressed?: boolean;
  extreme?: number;
  rtInternal?: boolean;
  rtPeak?: number;
}

/**
 * The key's label and, with advanced options, its sub-label. " ↓" marks the rapid-trigger released
 * state: the firmware's rapid-trigger tracking is engaged while the key reads as not pressed.
 */
export function monitorLabels(
  layer: LayerConfig | null,
  key: number,
  snap: HallKeySnapshot | undefined,
  opts: { advanced: boolean; hasExtreme: boolean; hasRt: boolean },
): { label: string; sub: string | null } {
  const pct = travelPercent(layer, key, snap?.pressPercentage ?? 0);
  let label = `${pct}%`;
  if (opts.advanced && opts.hasRt && snap?.rtInternal === true && !snap.isPressed) label += ' ↓';
  if (!opts.advanced) return { label, sub: null };
  if (opts.hasExtreme) {
    const internal = opts.hasRt && snap?.rtInternal !== undefined ? ` i${snap.rtInternal ? 1 : 0}` : '';
    return { label, sub: `e${snap?.extreme ?? 0}${internal}` };
  }
  return { label, sub: `ADC${snap?.rawAdc ?? 0}` };
}
