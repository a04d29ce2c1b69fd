// The per-layer pool of custom curves that keys refer to by 1-based slot (0 = the key's gamma).
import { flatFromAnchors, normaliseAnchors, type Anchor } from './curves';
import type { KeyRtConfig, LayerConfig } from './types';

export type CurveKind = 'base' | 'rt' | 'axis';

export const REF_FIELD = { base: 'baseCurveRef', rt: 'rtCurveRef', axis: 'axisCurveRef' } as const;
export const GAMMA_FIELD = { base: 'baseCurve', rt: 'rtCurve', axis: 'axisCurve' } as const;
const KINDS: CurveKind[] = ['base', 'rt', 'axis'];

const refsOf = (k: KeyRtConfig) => KINDS.map((kind) => k[REF_FIELD[kind]]);

/** Number of keys referring to each slot (index 0 = slot 1) by any of their three refs. */
export function slotUsers(layer: LayerConfig): number[] {
  const counts = layer.curvePool.map(() => 0);
  for (const key of layer.keyRtConfigs) {
    for (const slot of new Set(refsOf(key)))
      if (slot > 0 && slot <= counts.length) counts[slot - 1] = (counts[slot - 1] ?? 0) + 1;
  }
  return counts;
}

const sameCurve = (a: readonly number[], b: readonly number[]) =>
  a.length === b.length && a.every((v, i) => v === b[i]);

/** The slot the keys of `kind` could reshape in place: they alone use it, and by this kind only. */
function ownedSlot(layer: LayerConfig, keys: readonly number[], kind: CurveKind): number {
  const field = REF_FIELD[kind];
  const slots = new Set(keys.map((k) => layer.keyRtConfigs[k]?.[field] ?? 0));
  if (slots.size !== 1) return 0;
  const slot = [...slots][0] as number;
  if (slot <= 0 || slot > layer.curvePool.length) return 0;
  const chosen = new Set(keys);
  return layer.keyRtConfigs.every((key, i) => {
    if (!chosen.has(i)) return !refsOf(key).includes(slot);
    return KINDS.every((other) => other === kind || key[REF_FIELD[other]] !== slot);
  })
    ? slot
    : 0;
}

/** Empties slots nobody refers to and drops empty slots at the end. */
export function compactPool(layer: LayerConfig): void {
  const users = slotUsers(layer);
  layer.curvePool = layer.curvePool.map((c, i) => (users[i] ? c : []));
  while (layer.curvePool.length > 0 && (layer.curvePool.at(-1) as number[]).length === 0) layer.curvePool.pop();
}

/** Whether the keys can get a new custom curve of this kind (a free, appendable or own slot). */
export function canStoreCurve(layer: LayerConfig, keys: readonly number[], kind: CurveKind, capacity: number): boolean {
  if (ownedSlot(layer, keys, kind) > 0) return true;
  return layer.curvePool.some((c) => c.length === 0) || layer.curvePool.length < capacity;
}

/**
 * Gives the keys of one layer a curve of one kind, in place. Returns the slot the keys now use (0 for
 * their gamma); an anchored curve that finds no room falls back to gamma and reports `stored: false`.
 */
export function applyCurve(
  layer: LayerConfig,
  keys: readonly number[],
  kind: CurveKind,
  anchors: readonly Anchor[],
  capacity: number,
): { slot: number; stored: boolean } {
  const flat = flatFromAnchors(normaliseAnchors(anchors));
  let slot = 0;
  let stored = true;
  if (flat.length > 0) {
    const same = layer.curvePool.findIndex((c) => sameCurve(c, flat));
    if (same >= 0) slot = same + 1;
    else {
      const own = ownedSlot(layer, keys, kind);
      const empty = layer.curvePool.findIndex((c) => c.length === 0);
      if (own > 0) slot = own;
      else if (empty >= 0) slot = empty + 1;
      else if (layer.curvePool.length < capacity) slot = layer.curvePool.push([]);
      if (slot > 0) layer.curvePool[slot - 1] = flat;
      else stored = false;
    }
  }
  const field = REF_FIELD[kind];
  for (const k of keys) {
    const key = layer.keyRtConfigs[k];
    if (key) key[field] = slot;
  }
  compactPool(layer);
  return { slot, stored };
}

/** Sets the keys of one layer back to a gamma curve of this kind (stored ×10). */
export function applyGamma(layer: LayerConfig, keys: readonly number[], kind: CurveKind, gamma: number): void {
  for (const k of keys) {
    const key = layer.keyRtConfigs[k];
    if (!key) continue;
    key[REF_FIELD[kind]] = 0;
    key[GAMMA_FIELD[kind]] = gamma;
  }
  compactPool(layer);
}

/** A key's anchors of one kind (none when it uses its gamma or a free slot). */
export function keyAnchors(layer: LayerConfig | null, key: number, kind: CurveKind): Anchor[] {
  const slot = layer?.keyRtConfigs[key]?.[REF_FIELD[kind]] ?? 0;
  const flat = slot > 0 ? (layer?.curvePool[slot - 1] ?? []) : [];
  const out: Anchor[] = [];
  for (let i = 0; i + 1 < flat.length; i += 2) out.push({ x: flat[i] as number, y: flat[i + 1] as number });
  return out;
}
