import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import {
  closeState,
  CompileCache,
  hsv,
  ledApi,
  normaliseDecl,
  runLedBatch,
  sameDecls,
  scriptMarkers,
  type ParamDecl,
} from './core';
import { djb2Hex, sha256Hex } from './sha256';

const inputs = (n = 7, params: Record<string, unknown> = {}) => ({
  n,
  t: 0,
  frame: 0,
  now: 0,
  freq: null,
  wave: null,
  keys: [],
  gsi: null,
  params,
});

describe('set and hsv', () => {
  it.each([
    { call: [0, 300, -5, 12.6], at: 0, want: [255, 0, 13] },
    { call: [6, 1.5, 2.49, 254.5], at: 6, want: [2, 2, 255] },
    { call: [2, NaN, Infinity, -Infinity], at: 2, want: [0, 255, 0] },
    { call: [7, 9, 9, 9], at: null, want: null },
    { call: [-1, 9, 9, 9], at: null, want: null },
    { call: [1.5, 9, 9, 9], at: null, want: null },
  ])('set($call)', ({ call, at, want }) => {
    const out = new Uint8Array(21);
    const api = ledApi(inputs(), out, {}, []);
    api.set(...(call as [number, number, number, number]));
    if (at === null) expect([...out].every((b) => b === 0)).toBe(true);
    else expect([...out.slice(at * 3, at * 3 + 3)]).toEqual(want);
  });

  it.each([
    [-120, 1, 1, [0, 0, 255]],
    [240, 1, 1, [0, 0, 255]],
    [0, 1, 1, [255, 0, 0]],
    [720 + 60, 1, 1, [255, 255, 0]],
    [120, 1, 0.5, [0, 128, 0]],
    [300, 2, 1, [255, 0, 255]],
    [30, 0, 0.2, [51, 51, 51]],
    [-30, 1, 1, [255, 0, 128]],
  ])('hsv(%s, %s, %s)', (h, s, v, want) => {
    expect(hsv(h as number, s as number, v as number)).toEqual(want);
  });
});

describe('markers', () => {
  it.each([
    ['// USE_AUDIO', { audio: true, keys: false, gsi: false }],
    ['const k = USE_KEYS; api.gsi /* GSI */', { audio: false, keys: true, gsi: true }],
    ['MY_USE_AUDIO USE_AUDIO2 $GSI GSI_x use_keys', { audio: false, keys: false, gsi: false }],
    ['x=1;GSI;', { audio: false, keys: false, gsi: true }],
  ])('%j', (src, want) => {
    expect(scriptMarkers(src)).toEqual(want);
  });
});

describe('param', () => {
  it('reads only the script’s own values, else the default', () => {
    const declared: ParamDecl[] = [];
    const values = JSON.parse('{"speed": 80, "__proto__": {"hue": 5}}') as Record<string, unknown>;
    const api = ledApi(inputs(7, values), new Uint8Array(21), {}, declared);
    expect(api.param('speed', { default: 30 })).toBe(80);
    expect(api.param('toString', { default: 'x' })).toBe('x');
    expect(api.param('constructor')).toBeUndefined();
    expect(api.param('hue', { default: 1 })).toBe(1);
    expect(declared.map((d) => d.key)).toEqual(['speed', 'toString', 'constructor', 'hue']);
  });

  it('normalises declarations', () => {
    expect(
      normaliseDecl('mode', {
        type: 'select',
        label: 7,
        options: ['a', { label: 'B', value: 2 }, { value: 3 }],
        min: '1',
        step: 2,
      }),
    ).toEqual({
      key: 'mode',
      type: 'select',
      label: 'mode',
      options: [
        { label: 'a', value: 'a' },
        { label: 'B', value: '2' },
        { label: '3', value: '3' },
      ],
      step: 2,
    });
    const a = [normaliseDecl('x', { type: 'range', min: 0, max: 100, default: 1 })];
    expect(sameDecls(a, [normaliseDecl('x', { type: 'range', min: 0, max: 100, default: 9 })])).toBe(true);
    expect(sameDecls(a, [normaliseDecl('x', { type: 'range', min: 0, max: 50 })])).toBe(false);
    expect(sameDecls(null, [])).toBe(false);
  });
});

describe('state', () => {
  it('closes every value even when one close throws', () => {
    const closed: string[] = [];
    const state: Record<string, unknown> = {
      a: { close: () => closed.push('a') },
      b: {
        close: () => {
          throw new Error('boom');
        },
      },
      c: { close: () => closed.push('c') },
      d: 5,
    };
    expect(closeState(state)).toEqual(['boom']);
    expect(closed).toEqual(['a', 'c']);
    expect(Object.keys(state)).toEqual([]);
  });
});

describe('a batch of frames', () => {
  const first = { ...inputs(2), t: 1000, frame: 7, now: 5000 };
  type Api = ReturnType<typeof ledApi>;

  it('gives each frame its own time, clock and number, and the state the one before left', () => {
    const state: Record<string, unknown> = {};
    const b = runLedBatch(
      (api: Api) => {
        const seen = ((api.state.seen as number | undefined) ?? 0) + 1;
        api.state.seen = seen;
        api.set(0, api.t - 1000, api.frame, api.now.getTime() - 5000);
        api.set(1, seen, 0, 0);
      },
      first,
      state,
      3,
      10,
    );
    expect([...b.out]).toEqual([0, 7, 0, 1, 0, 0, 10, 8, 10, 2, 0, 0, 20, 9, 20, 3, 0, 0]);
    expect(b).toMatchObject({ failed: false, ran: 3 });
    expect(state.seen).toBe(3);
  });

  it('ends at the first frame that throws; the frames after it repeat what it left', () => {
    const b = runLedBatch(
      (api: Api) => {
        api.set(0, api.frame, 0, 0);
        if (api.frame === 8) throw new Error('boom');
      },
      first,
      {},
      4,
      10,
    );
    expect(b).toMatchObject({ failed: true, ran: 2 });
    expect((b.error as Error).message).toBe('boom');
    expect([...b.out].filter((_, i) => i % 6 === 0)).toEqual([7, 8, 8, 8]);
  });

  it('reports the parameters the last frame declared', () => {
    const b = runLedBatch((api: Api) => void api.param('speed', { default: 2 }), first, {}, 2, 10);
    expect(b.declared.map((d) => d.key)).toEqual(['speed']);
  });
});

describe('compile cache', () => {
  it('compiles each text once and keeps at most its limit', () => {
    let compiles = 0;
    const cache = new CompileCache<string>((src) => {
      compiles++;
      return { fn: src, error: null };
    }, 2);
    cache.get('a');
    cache.get('b');
    cache.get('a');
    expect(compiles).toBe(2);
    cache.get('c'); // drops b, the least recently used
    cache.get('a');
    expect(compiles).toBe(3);
    cache.get('b');
    expect(compiles).toBe(4);
    expect(cache.size).toBe(2);
  });
});

describe('hashes', () => {
  it.each(['', 'abc', '// api: { n }\n中文 ✓ 😀', 'x'.repeat(1000)])('sha256 of %j matches node', (text) => {
    expect(sha256Hex(text)).toBe(createHash('sha256').update(text, 'utf8').digest('hex'));
  });

  it.each([
    ['', '1505'],
    ['a', '2b606'],
    ['hello', 'f923099'],
  ])('djb2 of %j', (text, want) => {
    expect(djb2Hex(text)).toBe(want);
  });
});
