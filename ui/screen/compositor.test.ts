import { describe, expect, it } from 'vitest';
import type { SystemStats } from '../src/host/ipc';
import { composeLayout, drawOrder, newWidgetMemory } from './compositor';
import { countdownText, duration, fitText, memSize, rate } from './format';
import { recordingContext } from './recording-context';
import type { Layout, Widget } from './types';
import { fitBox, smooth, vizValues, type FrameData } from './widgets';

const STATS: SystemStats = {
  cpu: 42.4,
  memUsed: 6 * 2 ** 30,
  memTotal: 16 * 2 ** 30,
  netUp: 1.5 * 2 ** 20,
  netDown: 2048,
  diskUsed: 50,
  diskTotal: 200,
  swapUsed: 0,
  swapTotal: 0,
  uptime: 2 * 86400 + 5 * 3600 + 60,
  cpuFreq: 3400,
  cpuTemp: 61.6,
  gpuUsage: null,
  gpuTemp: null,
  gpuMemUsed: null,
  gpuMemTotal: null,
  gpuClock: null,
  gpuName: null,
  memFreq: 3200,
  gpuPower: null,
  gpuFan: null,
  perCpu: [0, 50, 100],
};

function frameData(over: Partial<FrameData> = {}): FrameData {
  return {
    now: new Date(2026, 2, 4, 9, 5, 7),
    t: 0,
    frame: 7,
    stats: STATS,
    nowPlaying: { title: 'Song', artist: 'Band', playing: true },
    audio: null,
    mirror: null,
    layer: 2,
    customText: '',
    textOffset: 0,
    media: () => null,
    image: () => null,
    script: () => null,
    texts: {
      loading: '读取中…',
      noAudio: '未连接音源',
      noMirror: '未选择镜像源',
      noMedia: '未选择媒体',
      notPlaying: '未播放',
    },
    weekday: () => 'Wed',
    ...over,
  };
}

const full = (type: string, extra: Partial<Widget> = {}): Widget => ({
  id: type,
  type,
  rect: { x: 0, y: 0, w: 284, h: 76 },
  z: 0,
  ...extra,
});

function compose(widgets: Widget[], data = frameData(), background = '#000000') {
  const ctx = recordingContext();
  const layout: Layout = { version: 1, background, widgets };
  const result = composeLayout(ctx, layout, data, newWidgetMemory(), 's1');
  return { ctx, result };
}

describe('compositor', () => {
  it('fills the background, then draws by ascending z (stable) each clipped, moved and scaled', () => {
    const a = full('rect', { id: 'a', z: 2, rect: { x: 10, y: 4, w: 142, h: 38 }, style: { bg: '#ff0000' } });
    const b = full('rect', { id: 'b', z: 1, style: { bg: '#00ff00' } });
    const c = full('rect', { id: 'c', z: 1, style: { bg: '#0000ff' } });
    expect(drawOrder([a, b, c]).map((w) => w.id)).toEqual(['b', 'c', 'a']);
    const { ctx } = compose([a, b, c], frameData(), '#123456');
    const fills = ctx.ops('fillRect');
    expect(fills.map((f) => f.fill)).toEqual(['#123456', '#00ff00', '#0000ff', '#ff0000']);
    const placing = ctx.ops('rect', 'translate', 'scale');
    const at = placing.findIndex((p) => p.op === 'rect' && p.args[0] === 10);
    expect(placing.slice(at, at + 3).map((p) => p.args)).toEqual([
      [10, 4, 142, 38],
      [10, 4],
      [0.5, 0.5],
    ]);
    expect(ctx.depth).toBe(0);
  });

  it('a widget partly off screen is clipped to its own rect', () => {
    const { ctx } = compose([full('rect', { rect: { x: -100, y: 0, w: 130, h: 44 }, style: { bg: '#ffffff' } })]);
    expect(ctx.ops('rect')[0]?.args).toEqual([-100, 0, 130, 44]);
  });

  it('a widget that throws is reported and the others still draw', () => {
    const boom = full('media', { id: 'boom', z: 0 });
    const after = full('text', { id: 'after', z: 1, config: { text: 'ok', scroll: false } });
    const data = frameData({
      media: () => {
        throw new Error('decoder gone');
      },
    });
    const { ctx, result } = compose([boom, after], data);
    expect(result.errors.get('boom')).toBe('decoder gone');
    expect(ctx.texts()).toContain('ok');
    expect(ctx.depth).toBe(0);
  });

  it('an invalid colour falls back to the default instead of the previous widget’s', () => {
    const red = full('layer', { id: 'r', z: 0, style: { fg: '#ff0000' } });
    const bad = full('text', { id: 'b', z: 1, style: { fg: 'no-such-colour' }, config: { text: 'X', scroll: false } });
    const { ctx } = compose([red, bad]);
    const x = ctx.ops('fillText').find((c) => c.args[0] === 'X');
    expect(x?.fill).toBe('#e6edf3');
  });

  it('skips widgets without area', () => {
    const { ctx } = compose([full('clock', { rect: { x: 0, y: 0, w: 0, h: 10 } })]);
    expect(ctx.texts()).toEqual([]);
  });
});

describe('widget catalogue', () => {
  const cases: [string, Widget, Partial<FrameData>, string[]][] = [
    ['clock 24 h', full('clock'), {}, ['09:05', '07', '3/4 Wed']],
    [
      'clock 12 h, no seconds',
      full('clock', { config: { h24: false, showSeconds: false } }),
      {},
      ['09:05', 'AM', '3/4 Wed'],
    ],
    [
      'clock afternoon',
      full('clock', { config: { h24: false, showDate: false } }),
      { now: new Date(2026, 0, 1, 13, 0, 9) },
      ['01:00', '09', 'PM'],
    ],
    ['cpu tile', full('cpu'), {}, ['CPU', '42%']],
    ['mem tile', full('mem'), {}, ['MEM', '38%']],
    ['net tile', full('net'), {}, ['NET', '↑1.5M ↓2K']],
    ['disk tile', full('disk'), {}, ['DISK', '25%']],
    ['swap without swap', full('swap'), {}, ['SWAP', '--']],
    ['uptime', full('uptime'), {}, ['UP', '2d 5h']],
    ['cpu frequency', full('cpufreq'), {}, ['FREQ', '3.40G']],
    ['cpu temperature', full('cputemp'), {}, ['CPU°', '62°']],
    ['gpu usage missing', full('gpuusage'), {}, ['GPU', '--']],
    ['memory frequency', full('memfreq'), {}, ['RAM', '3200']],
    ['tile without statistics', full('cpu'), { stats: null }, ['CPU', '--']],
    ['layer', full('layer'), {}, ['LAYER', 'L3']],
    [
      'text from the simple content',
      full('text', { config: { scroll: false } }),
      { customText: 'Hi' },
      ['Hi', 'Hi', 'Hi'],
    ],
    ['text default', full('text', { config: { scroll: false } }), {}, ['Veltrix', 'Veltrix']],
    ['now playing', full('nowplaying'), {}, ['▶', 'Song', 'Band']],
    ['nothing playing', full('nowplaying'), { nowPlaying: null }, ['未播放']],
    ['stats', full('stats'), {}, ['CPU', '42%', 'MEM', '6.0G/16.0G', 'NET', '↑1.5M  ↓2K']],
    ['stats loading', full('stats'), { stats: null }, ['读取中…']],
    ['audio without capture', full('audio'), {}, ['未连接音源']],
    ['mirror without capture', full('mirror'), {}, ['未选择镜像源']],
    ['media without source', full('media'), {}, ['未选择媒体']],
    ['test pattern', full('test'), {}, ['STREAM TEST  f=7']],
    ['unknown type draws the test pattern', full('hologram'), {}, ['STREAM TEST  f=7']],
    ['countdown without target', full('countdown'), {}, ['--']],
    ['countdown', full('countdown', { config: { target: '2026-03-05T10:06:08' } }), {}, ['1d 01:01:01']],
  ];
  it.each(cases)('%s', (_n, widget, data, texts) => {
    expect(compose([widget], frameData(data)).ctx.texts()).toEqual(texts);
  });

  it('a passed countdown stays at zero in its accent colour', () => {
    const { ctx } = compose([full('countdown', { config: { target: '2020-01-01T00:00' } })]);
    const t = ctx.ops('fillText')[0];
    expect([t?.args[0], t?.fill]).toEqual(['00:00:00', '#ff7b72']);
  });

  it('bar tiles fill their bar by the fraction, in the accent', () => {
    const { ctx } = compose([full('cpu', { rect: { x: 0, y: 0, w: 200, h: 40 } })]);
    const [track, fill] = ctx.ops('fillRect').slice(-2);
    expect(track?.args).toEqual([5.6, 24.8, 200 - 11.2, 8.4].map((v) => expect.closeTo(v, 5)));
    expect(fill?.fill).toBe('#7ee787');
    expect(fill?.args[2]).toBeCloseTo((200 - 11.2) * 0.424, 5);
  });

  it('ring tiles draw a track and an arc from the top', () => {
    const { ctx } = compose([full('mem', { config: { display: 'ring' }, rect: { x: 0, y: 0, w: 76, h: 76 } })]);
    const arcs = ctx.ops('arc');
    expect(arcs).toHaveLength(2);
    expect(arcs[1]?.args.slice(3)).toEqual([-Math.PI / 2, -Math.PI / 2 + 0.375 * Math.PI * 2]);
    expect(arcs[1]?.stroke).toBe('#58a6ff');
  });

  it('per-core bars run from green to red, one per core', () => {
    const { ctx } = compose([full('percpu')]);
    const bars = ctx.ops('fillRect').slice(2);
    expect(bars.map((b) => b.fill)).toEqual(['hsl(120, 85%, 55%)', 'hsl(60, 85%, 55%)', 'hsl(0, 85%, 55%)']);
    expect(bars.map((b) => b.args[3])).toEqual([1, 36, 72]);
  });

  it('the graph keeps one point per statistics answer per widget', () => {
    const memory = newWidgetMemory();
    const layout: Layout = { version: 1, background: '#000', widgets: [full('graph')] };
    const ctx = recordingContext();
    composeLayout(ctx, layout, frameData(), memory, 's');
    composeLayout(ctx, layout, frameData(), memory, 's');
    composeLayout(ctx, layout, frameData({ stats: { ...STATS, cpu: 80 } }), memory, 's');
    expect(memory.graphs.get('s/graph')?.values).toEqual([0.424, 0.8]);
    expect(ctx.texts().at(-1)).toBe('80%');
  });

  it('scrolling text moves by the frame offset and repeats with a 60 px gap', () => {
    const { ctx } = compose([full('text', { config: { text: 'ab' } })], frameData({ textOffset: 10 }));
    // "ab" at 40 px is 48 px wide: a unit of 108.
    expect(ctx.ops('fillText').map((c) => c.args[1])).toEqual([-10, 98, 206]);
  });

  it('a script picture is drawn in real pixels with its note over it', () => {
    const bitmap = { width: 100, height: 40 } as unknown as CanvasImageSource;
    const data = frameData({ script: () => ({ bitmap, note: { text: '运行错误', colour: '#ff7b72' } }) });
    const { ctx } = compose([full('script', { rect: { x: 0, y: 0, w: 100, h: 40 } })], data);
    expect(ctx.ops('drawImage')[0]?.args).toEqual([bitmap, 0, 0, 100, 40]);
    expect(ctx.ops('fillText')[0]?.fill).toBe('#ff7b72');
  });
});

describe('drawing helpers', () => {
  it.each([
    [512, '512B', '512B'],
    [2048, '2K', '2K'],
    [3.4 * 2 ** 20, '3M', '3.4M'],
    [1.25 * 2 ** 30, '1.3G', '1280.0M'],
  ])('%d bytes: memory %s, rate %s', (n, mem, r) => {
    expect(memSize(n)).toBe(mem);
    expect(rate(n)).toBe(r);
  });

  it.each([
    [59, '0m'],
    [12 * 60, '12m'],
    [5 * 3600 + 12 * 60, '5h 12m'],
    [2 * 86400 + 5 * 3600 + 59, '2d 5h'],
  ])('duration %d s is %s', (s, text) => expect(duration(s)).toBe(text));

  it('shortens text character by character with an ellipsis', () => {
    const measure = (s: string) => s.length * 10;
    expect(fitText(measure, 'abcdef', 60)).toBe('abcdef');
    expect(fitText(measure, 'abcdefg', 60)).toBe('abcde…');
    expect(fitText(measure, 'abc', 5)).toBe('…');
  });

  it('countdown text with days and invalid targets', () => {
    const now = new Date(2026, 0, 1, 0, 0, 0);
    expect(countdownText('2026-01-01T01:02:03', now)).toEqual({ text: '01:02:03', done: false });
    expect(countdownText('tomorrow', now)).toBeNull();
  });

  it.each([
    ['contain', { x: 0, y: 0, w: 100, h: 50 }],
    ['cover', { x: -50, y: 0, w: 200, h: 100 }],
    ['stretch', { x: 0, y: 0, w: 100, h: 100 }],
  ] as const)('fit %s of a 2:1 picture into a square', (fit, box) => {
    const b = fitBox(400, 200, 100, 100, fit);
    expect(fit === 'contain' ? { ...b, y: b.y - 25 } : b).toEqual(box);
  });

  it('visualiser values take the peak of their bins, with gain and range, clamped', () => {
    const freq = new Uint8Array(64).map((_, i) => i * 4);
    const v = vizValues(freq, 2, 0.5);
    // m = 32 bins over 56 values: value 0 reads bin 0; the last reads bin 31.
    expect(v[0]).toBe(0);
    expect(v[55]).toBeCloseTo(Math.min(1, ((31 * 4) / 255) * 2));
    expect(Math.max(...v)).toBeLessThanOrEqual(1);
  });

  it('smoothing rises at once and falls by the decay', () => {
    const held = new Float32Array([0.5, 0.5]);
    smooth(held, new Float32Array([0.9, 0.1]), 0.25);
    expect([...held].map((x) => +x.toFixed(3))).toEqual([0.9, 0.4]);
  });
});
