// Text helpers shared by the widgets.

export function memSize(bytes: number): string {
  if (bytes >= 2 ** 30) return `${(bytes / 2 ** 30).toFixed(1)}G`;
  if (bytes >= 2 ** 20) return `${Math.round(bytes / 2 ** 20)}M`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)}K`;
  return `${Math.round(bytes)}B`;
}

export function rate(bytesPerSecond: number): string {
  if (bytesPerSecond >= 2 ** 20) return `${(bytesPerSecond / 2 ** 20).toFixed(1)}M`;
  if (bytesPerSecond >= 1024) return `${Math.round(bytesPerSecond / 1024)}K`;
  return `${Math.round(bytesPerSecond)}B`;
}

export function duration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${minutes}m`;
}

export const pad2 = (n: number): string => String(n).padStart(2, '0');

/** Shortens text character by character until it fits, ending with "…". */
export function fitText(measure: (s: string) => number, text: string, maxWidth: number): string {
  if (measure(text) <= maxWidth) return text;
  let cut = text;
  while (cut.length > 0) {
    cut = cut.slice(0, -1);
    if (measure(`${cut}…`) <= maxWidth) return `${cut}…`;
  }
  return '…';
}

/** Time left to a local date-time text: "1d 02:03:04", "00:00:00" at zero, null when not a date. */
export function countdownText(target: string | undefined, now: Date): { text: string; done: boolean } | null {
  if (!target) return null;
  const at = new Date(target).getTime();
  if (!Number.isFinite(at)) return null;
  const left = Math.max(0, Math.floor((at - now.getTime()) / 1000));
  const days = Math.floor(left / 86400);
  const hms = `${pad2(Math.floor((left % 86400) / 3600))}:${pad2(Math.floor((left % 3600) / 60))}:${pad2(left % 60)}`;
  return { text: days > 0 ? `${days}d ${hms}` : hms, done: left === 0 };
}
