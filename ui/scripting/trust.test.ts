import { beforeEach, describe, expect, it } from 'vitest';
import { djb2Hex, sha256Hex } from './sha256';
import { LEGACY_TRUST_KEY, ScriptTrust, TRUST_KEY, TRUST_MIGRATED_KEY } from './trust';

describe('script trust', () => {
  beforeEach(() => localStorage.clear());

  it('stores SHA-256 hashes and drops a replaced one unless still used', () => {
    const t = new ScriptTrust();
    t.trust('a');
    t.replace('a', 'ab', () => false);
    t.replace('ab', 'abc', () => true);
    expect(JSON.parse(localStorage.getItem(TRUST_KEY) ?? '[]')).toEqual([sha256Hex('ab'), sha256Hex('abc')]);
    expect(new ScriptTrust().has('a')).toBe(false);
    expect(new ScriptTrust().has('abc')).toBe(true);
  });

  it('never drops a pinned template', () => {
    const t = new ScriptTrust();
    t.pin('template');
    t.replace('template', 'template edited', () => false);
    expect(t.has('template')).toBe(true);
  });

  it('carries over what the older set trusted, once per consumer', () => {
    localStorage.setItem(LEGACY_TRUST_KEY, JSON.stringify([djb2Hex('kept'), djb2Hex('also')]));
    const t = new ScriptTrust();
    expect(t.migrateLegacy('v3-led-stream', ['kept', 'never trusted'])).toBe(1);
    expect(t.has('kept')).toBe(true);
    expect(t.has('never trusted')).toBe(false);
    // A later source with a matching old hash (as a forged import would have) is not carried over.
    expect(t.migrateLegacy('v3-led-stream', ['also'])).toBe(0);
    expect(t.has('also')).toBe(false);
    // Another consumer still gets its own one pass.
    expect(t.migrateLegacy('screen', ['also'])).toBe(1);
    expect(JSON.parse(localStorage.getItem(TRUST_MIGRATED_KEY) ?? '[]')).toEqual(['v3-led-stream', 'screen']);
  });

  it('reads a damaged store as empty', () => {
    localStorage.setItem(TRUST_KEY, '{"not": "a list"}');
    expect(new ScriptTrust().size).toBe(0);
  });
});
