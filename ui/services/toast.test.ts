import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setAppLocale } from '../i18n';
import { useConfirmStore } from './confirm';
import { useToastStore } from './toast';

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
  });
  afterEach(() => vi.useRealTimers());

  it('keeps at most four, dropping the oldest', () => {
    const t = useToastStore();
    const ids = [1, 2, 3, 4, 5].map((n) => t.error(`e${n}`));
    expect(ids).toEqual([1, 2, 3, 4, 5]);
    expect(t.toasts.map((x) => x.message)).toEqual(['e2', 'e3', 'e4', 'e5']);
  });

  it.each([
    ['success', undefined, 2999, 1],
    ['success', undefined, 3000, 0],
    ['success', 500, 500, 0],
    ['success', 0, 60000, 1],
    ['error', undefined, 600000, 1],
    ['error', 1000, 1000, 0],
  ] as const)('%s with autoCloseMs %s after %i ms: %i left', (kind, ms, wait, left) => {
    const t = useToastStore();
    t[kind]('m', ms === undefined ? {} : { autoCloseMs: ms });
    vi.advanceTimersByTime(wait);
    expect(t.toasts).toHaveLength(left);
  });

  it('a dropped toast does not close a later one with its timer', () => {
    const t = useToastStore();
    t.success('old', { autoCloseMs: 1000 });
    for (let i = 0; i < 4; i++) t.error(`e${i}`);
    vi.advanceTimersByTime(5000);
    expect(t.toasts.map((x) => x.message)).toEqual(['e0', 'e1', 'e2', 'e3']);
  });

  it('dismiss removes by id and keeps the detail of the others', () => {
    const t = useToastStore();
    const a = t.error('a', { detail: 'why' });
    const b = t.error('b');
    t.dismiss(b);
    expect(t.toasts).toEqual([{ id: a, kind: 'error', message: 'a', detail: 'why', autoCloseMs: 0 }]);
  });
});

describe('confirmation dialog', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    setAppLocale('zh-CN');
  });

  it('resolves the pending request false when a new one opens', async () => {
    const c = useConfirmStore();
    const first = c.confirm({ title: 'A', body: 'x' });
    const second = c.confirm({ title: 'B', body: 'line 1\nline 2', danger: true });
    expect(await first).toBe(false);
    expect(c.pending).toMatchObject({
      title: 'B',
      paragraphs: ['line 1', 'line 2'],
      danger: true,
      confirmText: '确定',
      cancelText: '取消',
    });
    c.accept();
    expect(await second).toBe(true);
    expect(c.isOpen).toBe(false);
  });

  it('cancel resolves false', async () => {
    const c = useConfirmStore();
    const p = c.confirm({ title: 'A', body: '', confirmText: '进入升级' });
    c.cancel();
    expect(await p).toBe(false);
  });
});
