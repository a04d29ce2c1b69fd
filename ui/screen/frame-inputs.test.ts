import { describe, expect, it } from 'vitest';
import { frameInputs, sameInputs, type InputSources } from './frame-inputs';
import type { Layout, Widget } from './types';

const widget = (type: string, config?: Widget['config']): Widget => ({
  id: type,
  type,
  rect: { x: 0, y: 0, w: 100, h: 40 },
  z: 0,
  config,
});
const layoutOf = (...widgets: Widget[]): Layout => ({ version: 1, background: '#000', widgets });
const picture = { source: {} as CanvasImageSource, width: 1, height: 1 };

function sources(layout: Layout, extra: Partial<InputSources> = {}): InputSources {
  return {
    layout,
    nowMs: 10_000,
    locale: 'zh-CN',
    customText: '',
    stats: null,
    nowPlaying: null,
    layer: 0,
    image: () => picture,
    ...extra,
  };
}

describe('frame inputs', () => {
  const clockStats = layoutOf(widget('clock'), widget('cpu'), widget('rect'), widget('text', { scroll: false }));

  it.each<[string, Partial<InputSources>, boolean]>([
    ['the same second', { nowMs: 10_999 }, true],
    ['the next second', { nowMs: 11_000 }, false],
    ['new statistics', { stats: { cpu: 1 } as InputSources['stats'] }, false],
    ['another language', { locale: 'en' }, false],
    ['another layer (not shown)', { layer: 3 }, true],
    ['another layout object', { layout: { ...clockStats } }, false],
  ])('clock and stats: %s → same %s', (_, change, same) => {
    const before = frameInputs(sources(clockStats));
    expect(sameInputs(before, frameInputs(sources(clockStats, change)))).toBe(same);
  });

  it('an image counts by the picture it shows (a GIF frame, a load that finished)', () => {
    const l = layoutOf(widget('image', { src: '/a.gif' }));
    const a = frameInputs(sources(l));
    expect(sameInputs(a, frameInputs(sources(l)))).toBe(true);
    expect(
      sameInputs(a, frameInputs(sources(l, { image: () => ({ ...picture, source: {} as CanvasImageSource }) }))),
    ).toBe(false);
    expect(sameInputs(frameInputs(sources(l, { image: () => null })), a)).toBe(false);
  });

  it.each(['media', 'mirror', 'audio', 'script', 'analogclock', 'test', 'unknown-type'])(
    '%s may change any frame: always drawn',
    (type) => {
      expect(frameInputs(sources(layoutOf(widget('clock'), widget(type))))).toBeNull();
    },
  );

  it('scrolling text is always drawn, fixed text is not', () => {
    expect(frameInputs(sources(layoutOf(widget('text'))))).toBeNull();
    expect(frameInputs(sources(layoutOf(widget('text', { scroll: false }))))).not.toBeNull();
  });

  it('nothing to compare with is never the same', () => {
    expect(sameInputs(null, frameInputs(sources(clockStats)))).toBe(false);
  });
});
