import type { ProductKey } from '../services/products';
import { useKivoV2SeGen2Store } from './kivo-v2-se-gen2';
import { useKivoV2Store } from './kivo-v2';
import { useProductV3Store } from './product-v3';

export type ModelStore =
  ReturnType<typeof useProductV3Store> | ReturnType<typeof useKivoV2Store> | ReturnType<typeof useKivoV2SeGen2Store>;

/** The session store that serves a model: V3 and Orlo share one. */
export function useModelStore(model: ProductKey): ModelStore {
  switch (model) {
    case 'v3':
    case 'orlo':
      return useProductV3Store();
    case 'v2':
      return useKivoV2Store();
    default:
      return useKivoV2SeGen2Store();
  }
}

/** Profile count and current profile for the top bar's chips. */
export function profileInfo(model: ProductKey, store: ModelStore): { count: number; current: number | null } {
  const cfg = store.activeSession?.lastConfig ?? null;
  const ping = store.activeSession?.lastPing ?? null;
  const count =
    model === 'v2'
      ? Array.isArray(cfg?.profiles)
        ? cfg.profiles.length
        : 0
      : typeof cfg?.layerCount === 'number'
        ? cfg.layerCount
        : 0;
  const current =
    typeof cfg?.currentProfile === 'number'
      ? cfg.currentProfile
      : typeof ping?.currentProfile === 'number'
        ? ping.currentProfile
        : null;
  return { count: Math.max(1, count), current };
}
