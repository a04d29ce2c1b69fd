// Firmware progress as the device layer reports it, and how the screens show it.

export type FirmwareStage = 'Connecting' | 'Validating' | 'Downloading' | 'Verifying' | 'Finishing';

export interface FirmwareProgress {
  stage: FirmwareStage | string;
  current: number;
  total: number;
  message?: string;
  done?: boolean;
}

/** The device layer's progress is polled this often while firmware is written. */
export const FIRMWARE_POLL_MS = 200;
/** … and this often while a bootloader is written. */
export const BL_POLL_MS = 150;

const fraction = (p: FirmwareProgress) => (p.total > 0 ? Math.min(1, Math.max(0, p.current / p.total)) : 0);

/** The bar: validation 5 %, transfer 5..70 %, verification 70..95 %, finishing 95 % (100 % once done). */
export function progressPercent(p: FirmwareProgress | null | undefined): number {
  if (!p) return 0;
  if (p.done) return 100;
  switch (p.stage) {
    case 'Validating':
      return 5;
    case 'Downloading':
      return 5 + 65 * fraction(p);
    case 'Verifying':
      return 70 + 25 * fraction(p);
    case 'Finishing':
      return 95;
    default:
      return 0;
  }
}

/** The stage line as an i18n key with parameters; a final or page-set message is shown as it is. */
export function progressText(p: FirmwareProgress): { key: string; params?: Record<string, number | string> } {
  if (p.done && p.message) return { key: 'firmware.progress.message', params: { msg: p.message } };
  switch (p.stage) {
    case 'Validating':
      return { key: 'firmware.progress.validating' };
    case 'Downloading':
      return { key: 'firmware.progress.downloading', params: { current: p.current, total: p.total } };
    case 'Verifying':
      return { key: 'firmware.progress.verifying', params: { current: p.current, total: p.total } };
    case 'Finishing':
      return { key: 'firmware.progress.finishing' };
    default:
      return { key: 'firmware.progress.message', params: { msg: p.message ?? String(p.stage) } };
  }
}

/** Parses the device layer's progress JSON (null or empty: none). */
export function parseProgress(text: unknown): FirmwareProgress | null {
  if (typeof text !== 'string' || !text) return null;
  try {
    const v = JSON.parse(text) as Partial<FirmwareProgress> | null;
    if (!v || typeof v !== 'object' || typeof v.stage !== 'string') return null;
    return { stage: v.stage, current: Number(v.current) || 0, total: Number(v.total) || 0, message: v.message };
  } catch {
    return null;
  }
}

/** A bootloader update's progress as the device layer reports it (stages Preparing, Uploading, Committing, Done). */
export interface BlOtaProgress {
  stage: string;
  sent: number;
  total: number;
}

/** Parses the device layer's bootloader-update progress JSON (null or empty: none). */
export function parseBlProgress(text: unknown): BlOtaProgress | null {
  if (typeof text !== 'string' || !text) return null;
  try {
    const v = JSON.parse(text) as Partial<BlOtaProgress> | null;
    if (!v || typeof v !== 'object' || typeof v.stage !== 'string') return null;
    return { stage: v.stage, sent: Number(v.sent) || 0, total: Number(v.total) || 0 };
  } catch {
    return null;
  }
}

/** The bootloader update's bar: the share sent, full once done. */
export function blProgressPercent(p: BlOtaProgress | null | undefined): number {
  if (!p) return 0;
  if (p.stage === 'Done') return 100;
  return p.total > 0 ? Math.min(100, Math.max(0, (100 * p.sent) / p.total)) : 0;
}
