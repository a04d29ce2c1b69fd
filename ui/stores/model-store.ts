import type { ProductCapabilities, ProductKey } from '../services/products';
import { useKivoV2SeGen2Store } from './kivo-v2-se-gen2';
import { useKivoV2Store } from './kivo-v2';
import { useProductV3Store } from './product-v3';

export type ModelStore =
  ReturnType<typeof useProductV3Store> | ReturnType<typeof useKivoV2Store> | ReturnType<typeof useKivoV2SeGen2Store>;

/** The session store that serves each model: V3 and Orlo share one. */
const STORE_OF: Record<ProductKey, () => ModelStore> = {
  v3: useProductV3Store,
  orlo: useProductV3Store,
  v2: useKivoV2Store,
  'v2-se-gen2': useKivoV2SeGen2Store,
};

export function useModelStore(model: ProductKey): ModelStore {
  return STORE_OF[model]();
}

export interface ProfileInfo {
  /** Chips to show: at least one when the count is unknown. */
  count: number;
  /** The profile the device reports as active, if known. */
  current: number | null;
  /** The chip shown selected: the layer the page shows, else the device's profile. */
  selected: number | null;
}

/** Profile count, current and selected profile for the top bar's chips. */
export function profileInfo(caps: ProductCapabilities, store: ModelStore): ProfileInfo {
  const session = store.activeSession;
  const cfg = session?.lastConfig ?? null;
  const ping = session?.lastPing ?? null;
  let count = 0;
  if (caps.profileCountFrom === 'profiles' && Array.isArray(cfg?.profiles)) count = cfg.profiles.length;
  if (caps.profileCountFrom === 'layerCount' && typeof cfg?.layerCount === 'number') count = cfg.layerCount;
  const current =
    typeof cfg?.currentProfile === 'number'
      ? cfg.currentProfile
      : typeof ping?.currentProfile === 'number'
        ? ping.currentProfile
        : null;
  const layer = session?.currentLayerIndex;
  return { count: Math.max(1, count), current, selected: typeof layer === 'number' ? layer : current };
}
