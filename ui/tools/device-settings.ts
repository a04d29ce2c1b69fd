// Device-wide settings as the advanced view shows them and as the configuration stores them.

export const TICKS_PER_MS = 12;
export const RELEASE_PRESETS_MS = [0, 2, 4, 8, 16] as const;
export const RELEASE_TICKS_MAX = 65535;
export const PRESS_TICKS_MAX = 64;

/** "≈" duration of a tick count: two decimals below 1 ms, one below 10 ms, else whole. */
export function ticksToMsText(ticks: number): string {
  const ms = ticks / TICKS_PER_MS;
  if (ms === 0) return '0ms';
  if (ms < 1) return `${ms.toFixed(2)}ms`;
  if (ms < 10) return `${ms.toFixed(1)}ms`;
  return `${Math.round(ms)}ms`;
}

/** The release preset (ms) a stored tick count shows as: the nearest one, the lower on a tie. */
export function nearestReleasePreset(ticks: number): number {
  let best: number = RELEASE_PRESETS_MS[0];
  for (const p of RELEASE_PRESETS_MS)
    if (Math.abs(p * TICKS_PER_MS - ticks) < Math.abs(best * TICKS_PER_MS - ticks)) best = p;
  return best;
}

export const presetToTicks = (ms: number) => ms * TICKS_PER_MS;

export function clampTicks(value: number, max: number): number {
  return Number.isFinite(value) ? Math.min(max, Math.max(0, Math.round(value))) : 0;
}

/** The bottom dead zone (2..10 %) is stored as keyProofTrigger = 100 − it. */
export const BOTTOM_ZONE_MIN = 2;
export const BOTTOM_ZONE_MAX = 10;
export function bottomZoneToTrigger(percent: number): number {
  const p = Math.min(BOTTOM_ZONE_MAX, Math.max(BOTTOM_ZONE_MIN, Math.round(percent)));
  return 100 - p;
}
export function triggerToBottomZone(stored: number): number {
  return Math.min(BOTTOM_ZONE_MAX, Math.max(BOTTOM_ZONE_MIN, 100 - Math.round(stored)));
}

/** Hysteresis is stored as 2, 4, 6, 8 or 10 and shown as levels 1..5. */
export function hysteresisToLevel(stored: number): number {
  return Math.min(5, Math.max(1, Math.round(stored / 2)));
}
export function levelToHysteresis(level: number): number {
  return Math.min(5, Math.max(1, Math.round(level))) * 2;
}

export const TIMEOUT_MAX = 65535;
export const timeoutMin = (advanced: boolean) => (advanced ? 10 : 30);

/** Sleep time-out in seconds: 0 stays "never", anything else is held within the bounds. */
export function clampSleepTimeout(seconds: number, advanced: boolean): number {
  const s = Number.isFinite(seconds) ? Math.round(seconds) : 0;
  if (s <= 0) return 0;
  return Math.min(TIMEOUT_MAX, Math.max(timeoutMin(advanced), s));
}

/** Display time-out: the same bounds, but it cannot be turned off, so 0 becomes the minimum. */
export function clampDisplayTimeout(seconds: number, advanced: boolean): number {
  const s = Number.isFinite(seconds) ? Math.round(seconds) : 0;
  return Math.min(TIMEOUT_MAX, Math.max(timeoutMin(advanced), s));
}

export const DISPLAY_ACTIONS = ['blackout', 'dim', 'image', 'stream'] as const;
