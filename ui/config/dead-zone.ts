import type { KeyRtConfig } from './types';

/** Top plus bottom dead zone may not exceed this. */
export const DEAD_ZONE_SUM_MAX = 99;

/** A percentage as written: rounded and held to 0..100; null for anything that is not a number. */
export function clampPercent(value: unknown): number | null {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return null;
  return Math.min(100, Math.max(0, Math.round(n)));
}

export type RtFields = Partial<
  Pick<KeyRtConfig, 'deadZone' | 'releaseDeadZone' | 'pressPercentage' | 'releasePercentage' | 'rtEnabled'>
>;

export interface RtApplied {
  key: KeyRtConfig;
  /** The dead-zone value a clamp produced, when one was needed. */
  clampedTo: number | null;
}

/**
 * One key's travel settings after an edit. Each dead zone is held against the key's own other dead zone
 * (top first, then bottom against the new top), so that several keys with different values each stay
 * within the sum limit.
 */
export function applyRtFields(key: KeyRtConfig, fields: RtFields): RtApplied {
  const out: KeyRtConfig = { ...key };
  let clampedTo: number | null = null;
  for (const f of ['pressPercentage', 'releasePercentage'] as const) {
    const v = fields[f];
    if (v !== undefined) out[f] = clampPercent(v) ?? out[f];
  }
  if (fields.rtEnabled !== undefined) out.rtEnabled = fields.rtEnabled;
  for (const [field, other] of [
    ['deadZone', 'releaseDeadZone'],
    ['releaseDeadZone', 'deadZone'],
  ] as const) {
    const v = fields[field];
    if (v === undefined) continue;
    const want = clampPercent(v);
    if (want === null) continue;
    const limit = Math.max(0, DEAD_ZONE_SUM_MAX - (out[other] ?? 0));
    if (want > limit) clampedTo = limit;
    out[field] = Math.min(want, limit);
  }
  return { key: out, clampedTo };
}
