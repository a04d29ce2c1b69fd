// The set of script sources the user accepted, keyed by SHA-256 and shared by the LED scripts and
// the screen's script widgets. The older djb2 set could be matched by appending a few characters,
// so it is only read to carry over the sources that were stored when it was in use.
import { ref } from 'vue';
import { djb2Hex, sha256Hex } from './sha256';

export const TRUST_KEY = 'veltrix:script-trust:v2';
export const LEGACY_TRUST_KEY = 'veltrix:script-trust:v1';
/** Consumers (store ids) whose stored sources were already carried over from the older set. */
export const TRUST_MIGRATED_KEY = 'veltrix:script-trust:migrated';

function readList(key: string): string[] {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(key) ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

function writeList(key: string, list: Iterable<string>): void {
  try {
    localStorage.setItem(key, JSON.stringify([...list]));
  } catch {
    // storage full or unavailable: trust holds for this session
  }
}

export class ScriptTrust {
  private readonly hashes: Set<string>;
  private readonly pinned = new Set<string>();
  private readonly memo = new Map<string, string>();
  /** Bumped on every change, for views that show trust. */
  readonly version = ref(0);

  constructor() {
    this.hashes = new Set(readList(TRUST_KEY));
  }

  hash(src: string): string {
    let h = this.memo.get(src);
    if (h === undefined) {
      h = sha256Hex(src);
      if (this.memo.size >= 32) this.memo.clear();
      this.memo.set(src, h);
    }
    return h;
  }

  has(src: string): boolean {
    return this.hashes.has(this.hash(src));
  }

  trust(src: string): void {
    const h = this.hash(src);
    if (this.hashes.has(h)) return;
    this.hashes.add(h);
    this.save();
  }

  /** Built-in sources: trusted, and never dropped by `replace`. */
  pin(src: string): void {
    this.pinned.add(this.hash(src));
    this.trust(src);
  }

  /** An edit: the new text is trusted, the replaced one dropped unless still in use elsewhere. */
  replace(oldSrc: string, newSrc: string, stillUsed: (src: string) => boolean): void {
    const oldHash = this.hash(oldSrc);
    const newHash = this.hash(newSrc);
    let changed = false;
    if (oldHash !== newHash && !this.pinned.has(oldHash) && this.hashes.has(oldHash) && !stillUsed(oldSrc)) {
      this.hashes.delete(oldHash);
      changed = true;
    }
    if (!this.hashes.has(newHash)) {
      this.hashes.add(newHash);
      changed = true;
    }
    if (changed) this.save();
  }

  /**
   * Carries over, once per consumer, the stored sources the older set trusted. Later imports never
   * consult the older set, so a forged djb2 match cannot be trusted through it.
   */
  migrateLegacy(consumer: string, sources: readonly string[]): number {
    const done = readList(TRUST_MIGRATED_KEY);
    if (done.includes(consumer)) return 0;
    const legacy = new Set(readList(LEGACY_TRUST_KEY));
    let moved = 0;
    for (const src of sources) {
      if (!legacy.has(djb2Hex(src)) || this.hashes.has(this.hash(src))) continue;
      this.hashes.add(this.hash(src));
      moved++;
    }
    if (moved) this.save();
    writeList(TRUST_MIGRATED_KEY, [...done, consumer]);
    return moved;
  }

  get size(): number {
    return this.hashes.size;
  }

  private save(): void {
    writeList(TRUST_KEY, this.hashes);
    this.version.value++;
  }
}

let shared: ScriptTrust | null = null;

/** The page's one trust set. */
export function scriptTrust(): ScriptTrust {
  shared ??= new ScriptTrust();
  return shared;
}

/** Tests start from what local storage holds now. */
export function resetScriptTrustForTests(): void {
  shared = null;
}
