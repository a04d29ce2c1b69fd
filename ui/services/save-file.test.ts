import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { saveTextFile, setSaveTextFile } from './save-file';

// jsdom's Blob has no text(); its FileReader reads it.
function readBlob(b: Blob | undefined): Promise<string> {
  return new Promise((resolve, reject) => {
    if (!b) return reject(new Error('no blob'));
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error('read failed'));
    r.readAsText(b);
  });
}

describe('saveTextFile', () => {
  const blobs = new Map<string, Blob>();
  let clicked: { href: string; download: string; attached: boolean }[];

  beforeEach(() => {
    vi.useFakeTimers();
    blobs.clear();
    clicked = [];
    let n = 0;
    URL.createObjectURL = vi.fn((b: Blob) => {
      const url = `blob:test/${++n}`;
      blobs.set(url, b);
      return url;
    });
    URL.revokeObjectURL = vi.fn((url: string) => void blobs.delete(url));
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ href: this.href, download: this.download, attached: this.isConnected });
    });
  });
  afterEach(() => {
    setSaveTextFile(null);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('downloads through a link that carries the name and the text, and leaves nothing behind', async () => {
    await expect(saveTextFile('K3-config.json', '{\n  "a": 1\n}')).resolves.toBe(true);
    expect(clicked).toEqual([{ href: 'blob:test/1', download: 'K3-config.json', attached: true }]);
    expect(document.querySelectorAll('a[download]')).toHaveLength(0);
    const blob = blobs.get('blob:test/1');
    // The URL outlives a save dialog the host may hold open, then goes.
    vi.advanceTimersByTime(60_000);
    expect(blobs.has('blob:test/1')).toBe(true);
    vi.advanceTimersByTime(10 * 60_000);
    expect(blobs.has('blob:test/1')).toBe(false);
    vi.useRealTimers();
    await expect(readBlob(blob)).resolves.toBe('{\n  "a": 1\n}');
  });

  it('a replaced saver takes the file and its answer is passed on; null restores the download', async () => {
    const seen: string[] = [];
    setSaveTextFile((name) => {
      seen.push(name);
      return Promise.resolve(false);
    });
    await expect(saveTextFile('x.json', '{}')).resolves.toBe(false);
    expect(seen).toEqual(['x.json']);
    expect(clicked).toEqual([]);
    setSaveTextFile(null);
    await saveTextFile('y.json', '{}');
    expect(clicked.map((c) => c.download)).toEqual(['y.json']);
  });
});
