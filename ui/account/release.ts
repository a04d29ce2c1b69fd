// Release manifests: which version is newer, which package fits this machine.
export type Platform = 'web' | 'windows' | 'macos' | 'linux';

export interface ReleaseEntry {
  platform?: string;
  variant?: string;
  downloadUrl?: string;
  isActive?: boolean;
  checksumSha256?: string;
}

export interface Release {
  version: string;
  releaseNotes?: string;
  releasedAt?: string;
  entries?: ReleaseEntry[];
}

export const stripV = (v: string) => v.trim().replace(/^[vV]/, '');

/** Numeric comparison of dotted versions ("v" stripped); missing parts are 0, other text sorts as 0. */
export function compareRelease(a: string, b: string): number {
  const pa = stripV(a).split(/[.-]/);
  const pb = stripV(b).split(/[.-]/);
  for (let i = 0; i < Math.max(pa.length, pb.length, 3); i++) {
    const x = /^\d+$/.test(pa[i] ?? '') ? Number(pa[i]) : 0;
    const y = /^\d+$/.test(pb[i] ?? '') ? Number(pb[i]) : 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

export function detectPlatform(inHost: boolean, ua: string, platform = ''): Platform {
  if (!inHost) return 'web';
  const s = `${platform} ${ua}`;
  if (/win/i.test(s)) return 'windows';
  if (/mac os|macintosh|macos/i.test(s)) return 'macos';
  if (/linux/i.test(s)) return 'linux';
  return 'windows';
}

const PLATFORM_RE: Record<Platform, RegExp> = {
  windows: /win/i,
  macos: /mac|osx|darwin/i,
  linux: /linux|ubuntu|debian|fedora/i,
  web: /web|browser/i,
};

export type PackageKind = 'deb' | 'appimage' | 'rpm' | null;

function score(platform: Platform, e: ReleaseEntry, ua: string, prefer: PackageKind): number {
  const s = `${e.variant ?? ''} ${e.downloadUrl ?? ''}`.toLowerCase();
  let n = 0;
  if (platform === 'windows') {
    if (s.includes('.exe')) n += 10;
    if (s.includes('.msi')) n += 20;
    if (s.includes('x64') || s.includes('win64')) n += 100;
    if (s.includes('setup') || s.includes('installer')) n += 40;
    if (s.includes('portable')) n -= 30;
  } else if (platform === 'macos') {
    if (s.includes('.dmg')) n += 20;
    if (s.includes('.app')) n += 10;
    if (s.includes('aarch64') || s.includes('arm64')) n += /arm|aarch64|apple/i.test(ua) ? 100 : 50;
  } else if (platform === 'linux') {
    if (s.includes('.appimage')) n += 20;
    if (s.includes('.deb')) n += 15;
    if (s.includes('.rpm')) n += 10;
    // The package type this installation came from comes first.
    if (prefer && s.includes(`.${prefer}`)) n += 1000;
  }
  return n;
}

/** The entry to install, or null (then the download page is the way). */
export function chooseAsset(
  entries: ReleaseEntry[] | undefined,
  platform: Platform,
  ua = '',
  prefer: PackageKind = null,
): ReleaseEntry | null {
  const active = (entries ?? []).filter((e) => e.isActive !== false && !!e.downloadUrl);
  // No entry for this platform: never offer another platform's installer.
  const mine = active.filter((e) => PLATFORM_RE[platform].test(e.platform ?? ''));
  let best: ReleaseEntry | null = null;
  let bestScore = -Infinity;
  for (const e of mine) {
    const n = score(platform, e, ua, prefer);
    if (n > bestScore) {
      best = e;
      bestScore = n;
    }
  }
  return best;
}
