import type { Theme } from '../stores/settings';

const DARK_QUERY = '(prefers-color-scheme: dark)';
let mediaListener: (() => void) | null = null;
let media: MediaQueryList | null = null;

function set(resolved: 'light' | 'dark'): void {
  document.documentElement.dataset.theme = resolved;
}

/** light and dark are fixed; auto follows the system and re-evaluates when it changes. */
export function applyTheme(theme: Theme): void {
  if (media && mediaListener) media.removeEventListener('change', mediaListener);
  mediaListener = null;
  if (theme !== 'auto') {
    set(theme);
    return;
  }
  media = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
  const update = () => set(media?.matches ? 'dark' : 'light');
  mediaListener = update;
  media?.addEventListener('change', update);
  update();
}

export const THEME_CYCLE: Theme[] = ['light', 'dark', 'auto'];

export function nextTheme(theme: Theme): Theme {
  return THEME_CYCLE[(THEME_CYCLE.indexOf(theme) + 1) % THEME_CYCLE.length] ?? 'auto';
}
