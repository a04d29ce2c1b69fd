/** Compares dotted versions as three integers; missing or non-numeric parts count as 0. */
export function compareVersions(a: string | null | undefined, b: string | null | undefined): number {
  const parts = (v: string | null | undefined) => {
    const raw = (v ?? '').trim().split('.');
    return [0, 1, 2].map((i) => {
      const s = raw[i] ?? '';
      return /^\d+$/.test(s) ? parseInt(s, 10) : 0;
    });
  };
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < 3; i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}
