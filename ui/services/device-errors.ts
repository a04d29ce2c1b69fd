// "no such device": what Linux answers for a hidraw node that went away (ENODEV), where Windows
// gives the WriteFile/ReadFile and 0x48f texts.
const LOST_MARKERS = [
  'hidapi error',
  'writefile',
  'readfile',
  'not connected',
  '0x48f',
  '0x0000048f',
  'デバイス',
  'no such device',
];

/** Texts that mean the device behind a session has gone away. */
export function looksLikeLostDevice(message: string | null | undefined): boolean {
  const m = (message ?? '').toLowerCase();
  return LOST_MARKERS.some((k) => m.includes(k));
}

/** The device's reason for refusing to enable, from "errorCode=0x.." in the failure text. */
export function enableErrorCode(message: string): number | null {
  const m = /errorCode\s*=\s*(?:0x)?([0-9a-fA-F]+)/.exec(message);
  return m?.[1] ? parseInt(m[1], 16) : null;
}

export class TimeoutError extends Error {}

/** Resolves with the promise, or rejects with a TimeoutError carrying `message` after ms. */
export function withTimeout<T>(p: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new TimeoutError(message)), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e instanceof Error ? e : new Error(String(e)));
      },
    );
  });
}

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
