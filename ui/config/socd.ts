// SOCD pairs: up to five per layer, used in order; 255/255 marks a free slot.
import { FREE_SOCD_KEY, type LayerConfig } from './types';

export const MAX_SOCD_PAIRS = 5;

export function usedPairs(layer: LayerConfig | null): { key1: number; key2: number }[] {
  if (!layer) return [];
  return layer.socdPairs.slice(0, Math.min(layer.socdPairCount, MAX_SOCD_PAIRS));
}

/** Adds key 0 ↔ key 1 in the next slot; false at the limit. */
export function addPair(layer: LayerConfig): boolean {
  const n = layer.socdPairCount;
  if (n >= MAX_SOCD_PAIRS) return false;
  const pair = { key1: 0, key2: 1 };
  if (n < layer.socdPairs.length) layer.socdPairs[n] = pair;
  else layer.socdPairs.push(pair);
  layer.socdPairCount = n + 1;
  return true;
}

/** Removes pair i; later pairs move down one slot and the freed last slot becomes 255/255. */
export function removePair(layer: LayerConfig, i: number): void {
  const n = layer.socdPairCount;
  if (i < 0 || i >= n) return;
  for (let k = i; k + 1 < n; k++)
    layer.socdPairs[k] = { ...(layer.socdPairs[k + 1] as { key1: number; key2: number }) };
  layer.socdPairs[n - 1] = { key1: FREE_SOCD_KEY, key2: FREE_SOCD_KEY };
  layer.socdPairCount = n - 1;
}

/** Sets one side of pair i; a key paired with itself is refused (false). */
export function setPairKey(layer: LayerConfig, i: number, side: 'key1' | 'key2', key: number): boolean {
  const pair = layer.socdPairs[i];
  if (!pair || i >= layer.socdPairCount) return false;
  const other = side === 'key1' ? pair.key2 : pair.key1;
  if (other === key) return false;
  layer.socdPairs[i] = { ...pair, [side]: key };
  return true;
}
