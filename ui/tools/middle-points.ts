// The middle-point file and how an import is written: one reset command per distinct value.

export const MIDDLE_MAX = 65535;

export interface MiddlePointFile {
  schemaVersion: 1;
  productKey: 'v3';
  keyCount: number;
  middles: number[];
}

export function buildMiddlePointFile(middles: readonly number[]): MiddlePointFile {
  return { schemaVersion: 1, productKey: 'v3', keyCount: middles.length, middles: [...middles] };
}

/** "v3-midpoints-2026-12-15T11-05-09.json": ISO time with ":" and "." replaced, first 19 characters. */
export function middlePointFileName(now: Date): string {
  return `v3-midpoints-${now.toISOString().replace(/[:.]/g, '-').slice(0, 19)}.json`;
}

export type MiddleImportError =
  | { kind: 'json'; message: string }
  | { kind: 'format'; schema: unknown; product: unknown }
  | { kind: 'key-count'; expected: number; actual: number }
  | { kind: 'values'; bad: { key: number; value: unknown }[] };

export interface MiddleGroup {
  value: number;
  keys: number[];
}

/** Keys grouped by equal value, groups in order of first appearance, keys ascending. */
export function groupMiddles(middles: readonly number[]): MiddleGroup[] {
  const byValue = new Map<number, number[]>();
  middles.forEach((v, k) => {
    const keys = byValue.get(v);
    if (keys) keys.push(k);
    else byValue.set(v, [k]);
  });
  return [...byValue].map(([value, keys]) => ({ value, keys }));
}

/** Validates a middle-point file against the connected key count; nothing is written unless ok. */
export function parseMiddlePointFile(
  text: string,
  keyCount: number,
): { ok: true; groups: MiddleGroup[]; total: number } | { ok: false; error: MiddleImportError } {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: { kind: 'json', message: e instanceof Error ? e.message : String(e) } };
  }
  const d = (typeof doc === 'object' && doc !== null ? doc : {}) as Record<string, unknown>;
  if (d.schemaVersion !== 1 || d.productKey !== 'v3')
    return { ok: false, error: { kind: 'format', schema: d.schemaVersion, product: d.productKey } };
  const middles = Array.isArray(d.middles) ? (d.middles as unknown[]) : [];
  if (middles.length !== keyCount)
    return { ok: false, error: { kind: 'key-count', expected: keyCount, actual: middles.length } };
  const bad = middles
    .map((value, key) => ({ key, value }))
    .filter(({ value }) => typeof value !== 'number' || !Number.isFinite(value) || value < 0 || value > MIDDLE_MAX);
  if (bad.length) return { ok: false, error: { kind: 'values', bad } };
  const values = (middles as number[]).map((v) => Math.round(v));
  return { ok: true, groups: groupMiddles(values), total: values.length };
}

/** "K1=70000, K3=abc, K4=-1 等 5 个" style detail: the first three, then how many in all. */
export function badValuesDetail(bad: readonly { key: number; value: unknown }[], more: (n: number) => string): string {
  const head = bad
    .slice(0, 3)
    .map((b) => `K${b.key + 1}=${String(b.value)}`)
    .join(', ');
  return bad.length > 3 ? head + more(bad.length) : head;
}
