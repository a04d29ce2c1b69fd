// What must not lose power while each product's bootloader is replaced: the V3 family stages the
// new bootloader and only its 1–2 s commit is unsafe; the V2 SE has no staging area, so the whole
// update is; of the V2 nothing more is known than that a broken bootloader bricks it.
import type { ProductKey } from '../services/products';

export type BlUpdateRisk = 'commit' | 'whole' | 'any';

export const BL_UPDATE_RISK: Record<ProductKey, BlUpdateRisk> = {
  v3: 'commit',
  orlo: 'commit',
  'v2-se-gen2': 'whole',
  v2: 'any',
};
