import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, nextTheme } from './theme';

describe('theme', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['light', 'dark'],
    ['dark', 'auto'],
    ['auto', 'light'],
  ] as const)('the button goes from %s to %s', (from, to) => {
    expect(nextTheme(from)).toBe(to);
  });

  it('auto follows the system and re-evaluates when it changes; a fixed theme stops following', () => {
    let listener: (() => void) | null = null;
    const media = {
      matches: true,
      addEventListener: (_t: string, cb: () => void) => (listener = cb),
      removeEventListener: () => (listener = null),
    };
    vi.stubGlobal('matchMedia', () => media);
    applyTheme('auto');
    expect(document.documentElement.dataset.theme).toBe('dark');
    media.matches = false;
    (listener as (() => void) | null)?.();
    expect(document.documentElement.dataset.theme).toBe('light');
    applyTheme('dark');
    expect(listener).toBeNull();
    expect(document.documentElement.dataset.theme).toBe('dark');
  });
});
