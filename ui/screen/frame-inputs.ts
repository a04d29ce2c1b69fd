// What a composed frame depends on, for layouts whose picture changes only when its inputs do.
// While the inputs stay the same the previous frame is reused instead of drawn, read back and
// converted again: a clock then costs one composition a second, a still scene almost none.
import type { NowPlaying, SystemStats } from '../src/host/ipc';
import type { Layout } from './types';
import type { Picture } from './widgets';
import { TILES } from './widgets';

export interface InputSources {
  layout: Layout;
  nowMs: number;
  locale: string;
  customText: string;
  stats: SystemStats | null;
  nowPlaying: NowPlaying | null;
  layer: number;
  image(src: string | undefined): Picture | null;
}

/** Whatever the picture depends on, as values compared by identity; null when it may change any frame. */
export function frameInputs(s: InputSources): unknown[] | null {
  const second = Math.floor(s.nowMs / 1000);
  const out: unknown[] = [s.layout, s.locale, s.customText];
  for (const w of s.layout.widgets) {
    const t = w.type;
    if (t === 'rect') continue;
    if (t === 'clock' || t === 'countdown') out.push(second);
    else if (t === 'layer') out.push(s.layer);
    else if (t === 'text' && w.config?.scroll === false) continue;
    else if (TILES[t] || t === 'stats' || t === 'percpu' || t === 'graph') out.push(s.stats);
    else if (t === 'nowplaying') out.push(s.nowPlaying);
    else if (t === 'image') out.push(s.image(w.config?.src)?.source ?? null);
    // Video, GIF media, mirror, audio, scripts, scrolling text, the analog clock and the test bars
    // move on their own.
    else return null;
  }
  return out;
}

export function sameInputs(a: readonly unknown[] | null, b: readonly unknown[] | null): boolean {
  return a !== null && b !== null && a.length === b.length && a.every((v, i) => v === b[i]);
}
