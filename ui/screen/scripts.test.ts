import { describe, expect, it, vi } from 'vitest';
import type { CanvasFrameInputs, RunOutcome } from '../scripting';
import { NOTE_COLOURS, ScreenScripts, type CanvasRunner, type ScriptFrame } from './scripts';
import type { Widget } from './types';

const NOTES = { empty: 'E', untrusted: 'U', compileError: 'C', runError: 'R', timedOut: 'T' };

interface Call {
  src: string;
  key: string;
  inputs: CanvasFrameInputs;
  answer: (o: Partial<RunOutcome>) => Promise<void>;
}

/** A runner whose answers the test gives by hand, one call at a time. */
function rig(trusted = (src: string) => src !== 'evil') {
  const calls: Call[] = [];
  const resets: (string | null)[] = [];
  const runner: CanvasRunner = {
    runCanvas: (src, key, inputs) =>
      new Promise<RunOutcome>((resolve) => {
        calls.push({
          src,
          key,
          inputs,
          answer: async (o) => {
            resolve({ status: 'ok', error: null, line: null, params: null, ms: 1, ...o });
            await Promise.resolve();
            await Promise.resolve();
          },
        });
      }),
    reset: (k) => {
      resets.push(k);
      return Promise.resolve([]);
    },
    reenable: vi.fn(),
    dispose: vi.fn(),
  };
  const scripts = new ScreenScripts({ makeRunner: () => runner, isTrusted: trusted, notes: () => NOTES });
  return { scripts, calls, resets, runner };
}

const bitmap = () => ({ close: vi.fn() }) as unknown as ImageBitmap & { close: ReturnType<typeof vi.fn> };
const widget = (script: string, extra: Partial<Widget> = {}): Widget => ({
  id: 'script-1',
  type: 'script',
  rect: { x: 0, y: 0, w: 100, h: 40 },
  z: 0,
  config: { script, scriptParams: { size: 20 } },
  style: { fg: '#ffffff' },
  ...extra,
});
const frame = (n = 0): ScriptFrame => ({ t: n * 33, now: 1000 + n, frame: n, data: { layer: 2 } });

describe('ScreenScripts', () => {
  it.each([
    ['  \n', NOTES.empty, NOTE_COLOURS.empty],
    ['evil', NOTES.untrusted, NOTE_COLOURS.untrusted],
  ])('%j shows its note from the first frame and never reaches the worker', (src, text, colour) => {
    const { scripts, calls } = rig();
    expect(scripts.picture(widget(src), 100, 40, frame())).toEqual({ bitmap: null, note: { text, colour } });
    expect(calls).toHaveLength(0);
  });

  it('draws the last returned picture and runs again only once the previous run came back', async () => {
    const { scripts, calls } = rig();
    const w = widget('draw()');
    expect(scripts.picture(w, 99.6, 40.2, frame(0)).bitmap).toBeNull();
    scripts.picture(w, 100, 40, frame(1));
    expect(calls).toHaveLength(1); // a slow script lowers its own rate only
    expect(calls[0]?.key).toBe('script-1');
    expect(calls[0]?.inputs).toMatchObject({
      w: 100,
      h: 40,
      t: 0,
      now: 1000,
      frame: 0,
      style: { fg: '#ffffff' },
      params: { size: 20 },
      data: { layer: 2 },
    });

    const first = bitmap();
    await calls[0]?.answer({ bitmap: first });
    expect(scripts.picture(w, 100, 40, frame(2))).toEqual({ bitmap: first, note: null });
    expect(calls).toHaveLength(2);
    const second = bitmap();
    await calls[1]?.answer({ bitmap: second });
    expect(first.close).toHaveBeenCalled();
    expect(scripts.picture(w, 100, 40, frame(3)).bitmap).toBe(second);
  });

  it.each([
    ['run-error', true, NOTES.runError, 'boom', 3, false],
    ['compile-error', false, NOTES.compileError, 'Unexpected token', 1, false],
    ['timeout', false, NOTES.timedOut, NOTES.timedOut, null, true],
    ['stopped', false, NOTES.timedOut, NOTES.timedOut, null, true],
  ] as const)(
    '%s: picture kept %s, note %s, reported for the editor',
    async (status, kept, note, error, line, timedOut) => {
      const { scripts, calls } = rig();
      const w = widget('draw()');
      scripts.picture(w, 100, 40, frame());
      const good = bitmap();
      await calls[0]?.answer({ bitmap: good });
      scripts.picture(w, 100, 40, frame(1));
      const partial = bitmap();
      await calls[1]?.answer({
        status,
        bitmap: status === 'run-error' ? partial : undefined,
        error: status === 'timeout' || status === 'stopped' ? null : error,
        line,
      });
      const pic = scripts.picture(w, 100, 40, frame(2));
      expect(pic.bitmap).toBe(kept ? partial : null);
      expect(pic.note).toEqual({ text: note, colour: NOTE_COLOURS.error });
      expect(good.close).toHaveBeenCalled();
      expect(scripts.reports.get('script-1')).toMatchObject({ error, line, timedOut });
    },
  );

  it('drops an answer for a source edited meanwhile, and starts the new one', async () => {
    const { scripts, calls, runner } = rig();
    scripts.picture(widget('old()'), 100, 40, frame());
    const stale = bitmap();
    expect(scripts.picture(widget('new()'), 100, 40, frame(1)).bitmap).toBeNull();
    expect(runner.reenable).toHaveBeenCalled(); // an edit is a fresh chance after a time-out
    await calls[0]?.answer({ bitmap: stale });
    expect(stale.close).toHaveBeenCalled();
    expect(scripts.picture(widget('new()'), 100, 40, frame(2)).bitmap).toBeNull();
    expect(calls.map((c) => c.src)).toEqual(['old()', 'new()']);
  });

  it('a deleted widget loses its picture, report and script state', async () => {
    const { scripts, calls, resets } = rig();
    const w = widget('draw()');
    scripts.picture(w, 100, 40, frame());
    const b = bitmap();
    await calls[0]?.answer({ bitmap: b, status: 'run-error', error: 'x' });
    expect(scripts.reports.has('script-1')).toBe(true);
    await scripts.remove('script-1');
    expect(b.close).toHaveBeenCalled();
    expect(resets).toEqual(['script-1']);
    expect(scripts.reports.has('script-1')).toBe(false);
    expect(scripts.picture(w, 100, 40, frame(1)).bitmap).toBeNull();
  });
});
