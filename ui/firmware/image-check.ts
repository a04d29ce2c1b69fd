// Checks a firmware or bootloader image before anything reaches the device. Pure functions: the
// views translate the message keys (`firmware.check.*`) and decide what blocks and what asks.

export type Arch = 'arm' | 'riscv' | 'unknown';

/** A text for the user as an i18n key with its parameters. */
export interface CheckMessage {
  key: string;
  params?: Record<string, string | number>;
}

export interface FirmwareCheckResult {
  /** Any error blocks flashing. */
  errors: CheckMessage[];
  /** Flashing needs an explicit acknowledgement. */
  warnings: CheckMessage[];
  info: { arch: Arch; initialSp: number | null; resetHandler: number | null; sizeBytes: number };
}

/** Where a Cortex-M image's initial stack pointer may point. */
export const SRAM_RANGE: readonly [number, number] = [0x2000_0000, 0x2004_0000];
/** The application area of flash, after the 32 KB bootloader. */
export const APP_FLASH_RANGE: readonly [number, number] = [0x0800_8000, 0x0808_0000];
export const BL_FLASH_RANGE: readonly [number, number] = [0x0800_0000, 0x0800_8000];
export const MIN_IMAGE_BYTES = 8;
export const SMALL_APP_BYTES = 4 * 1024;
export const LARGE_APP_BYTES = 1024 * 1024;
/** Byte 0 of a RISC-V image: the J instruction of its reset vector. */
const RISCV_JUMP = 0x6f;

const byteAt = (b: Uint8Array, i: number) => b[i] ?? 0;
const inRange = (v: number, [lo, hi]: readonly [number, number]) => v >= lo && v < hi;
const hex = (v: number, digits: number) => v.toString(16).toUpperCase().padStart(digits, '0');
const kb = (n: number) => (n / 1024).toFixed(1);

function le32(b: Uint8Array, at: number): number {
  return (byteAt(b, at) | (byteAt(b, at + 1) << 8) | (byteAt(b, at + 2) << 16) | (byteAt(b, at + 3) << 24)) >>> 0;
}

/** The light checks of a binary image: size, architecture and, for ARM, where its reset handler lies. */
export function checkFirmwareImage(bytes: Uint8Array): FirmwareCheckResult {
  const sizeBytes = bytes.length;
  const result: FirmwareCheckResult = {
    errors: [],
    warnings: [],
    info: { arch: 'unknown', initialSp: null, resetHandler: null, sizeBytes },
  };
  if (sizeBytes < MIN_IMAGE_BYTES) {
    result.errors.push({ key: 'firmware.check.tooSmall', params: { n: sizeBytes } });
    return result;
  }
  const sp = le32(bytes, 0);
  if (bytes[0] === RISCV_JUMP) {
    result.info.arch = 'riscv';
  } else if (inRange(sp, SRAM_RANGE)) {
    result.info.arch = 'arm';
    result.info.initialSp = sp;
    // Bit 0 is the Thumb bit, not part of the address.
    const reset = (le32(bytes, 4) & ~1) >>> 0;
    result.info.resetHandler = reset;
    if (!inRange(reset, APP_FLASH_RANGE)) {
      result.warnings.push({ key: 'firmware.check.resetOutside', params: { addr: hex(reset, 8) } });
      if (inRange(reset, BL_FLASH_RANGE)) result.warnings.push({ key: 'firmware.check.looksLikeBl' });
    }
  } else {
    result.warnings.push({ key: 'firmware.check.unknownArch', params: { b: hex(byteAt(bytes, 0), 2) } });
  }
  if (sizeBytes < SMALL_APP_BYTES) result.warnings.push({ key: 'firmware.check.small', params: { kb: kb(sizeBytes) } });
  if (sizeBytes > LARGE_APP_BYTES) result.warnings.push({ key: 'firmware.check.large', params: { kb: kb(sizeBytes) } });
  return result;
}

/** The data bytes of an Intel HEX text's data records, in file order; addresses are ignored. */
export function hexDataBytes(text: string): Uint8Array {
  const out: number[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.length < 11 || !line.startsWith(':')) continue;
    const len = parseInt(line.slice(1, 3), 16);
    const type = parseInt(line.slice(7, 9), 16);
    if (type !== 0 || Number.isNaN(len)) continue;
    for (let i = 0; i < len; i++) {
      const at = 9 + i * 2;
      if (at + 2 > line.length) break;
      const v = parseInt(line.slice(at, at + 2), 16);
      if (Number.isNaN(v)) break;
      out.push(v);
    }
  }
  return Uint8Array.from(out);
}

export interface ModelBlock {
  productId: number;
  name: string;
  offset: number;
}

const MODEL_MAGIC = [0x50, 0x52, 0x49, 0x44]; // "PRID"
export const MODEL_BLOCK_BYTES = 32;
const MODEL_NAME_BYTES = 24;

/** The first place where the PRID magic and the product id's complement both hold; the block must fit 32 bytes. */
export function findModelBlock(bytes: Uint8Array): ModelBlock | null {
  for (let i = 0; i + MODEL_BLOCK_BYTES <= bytes.length; i++) {
    if (MODEL_MAGIC.some((m, k) => bytes[i + k] !== m)) continue;
    const pid = byteAt(bytes, i + 4) | (byteAt(bytes, i + 5) << 8);
    const comp = byteAt(bytes, i + 6) | (byteAt(bytes, i + 7) << 8);
    if ((~pid & 0xffff) !== comp) continue;
    let end = i + 8;
    while (end < i + 8 + MODEL_NAME_BYTES && bytes[end] !== 0) end++;
    const name = new TextDecoder('utf-8', { fatal: false }).decode(bytes.subarray(i + 8, end));
    return { productId: pid, name, offset: i };
  }
  return null;
}

export const APP_PRODUCT_IDS: readonly number[] = [0xf004, 0xf006, 0xf008, 0xf00a, 0xf00c];
export const BL_PRODUCT_IDS: readonly number[] = [0xf003, 0xf005, 0xf007, 0xf009, 0xf00b];

/** The product id in a stable identity ("…PID_F00C…"), or null. */
export function productIdOf(stableId: string): number | null {
  const m = /PID_([0-9a-fA-F]{4})/.exec(stableId);
  return m ? parseInt(m[1] ?? '', 16) : null;
}

/** The application id the firmware must name: the device's own, or its bootloader's plus one. */
export function expectedAppProductId(stableId: string): number | null {
  const pid = productIdOf(stableId);
  if (pid === null) return null;
  if (APP_PRODUCT_IDS.includes(pid)) return pid;
  if (BL_PRODUCT_IDS.includes(pid)) return pid + 1;
  return null;
}

/** The bootloader id a bootloader image must name: the application's minus one, or the bootloader's own. */
export function expectedBlProductId(stableId: string): number | null {
  const pid = productIdOf(stableId);
  if (pid === null) return null;
  if (APP_PRODUCT_IDS.includes(pid)) return pid - 1;
  if (BL_PRODUCT_IDS.includes(pid)) return pid;
  return null;
}

const foldAscii = (b: number) => (b >= 0x41 && b <= 0x5a ? b + 0x20 : b);

function containsFolded(hay: Uint8Array, needle: Uint8Array): boolean {
  if (needle.length === 0 || needle.length > hay.length) return false;
  const first = foldAscii(byteAt(needle, 0));
  outer: for (let i = 0; i + needle.length <= hay.length; i++) {
    if (foldAscii(byteAt(hay, i)) !== first) continue;
    for (let k = 1; k < needle.length; k++) {
      if (foldAscii(byteAt(hay, i + k)) !== foldAscii(byteAt(needle, k))) continue outer;
    }
    return true;
  }
  return false;
}

function utf16le(text: string): Uint8Array {
  const out = new Uint8Array(text.length * 2);
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    out[i * 2] = c & 0xff;
    out[i * 2 + 1] = c >> 8;
  }
  return out;
}

/** Whether the image carries the model name as single-byte or UTF-16LE text, with or without its spaces. */
export function imageNamesModel(bytes: Uint8Array, name: string): boolean {
  const variants = new Set([name, name.replace(/\s+/g, '')]);
  const enc = new TextEncoder();
  for (const v of variants) {
    if (!v) continue;
    if (containsFolded(bytes, enc.encode(v)) || containsFolded(bytes, utf16le(v))) return true;
  }
  return false;
}

export const MIN_NAME_SEARCH_BYTES = 16;
export const MIN_NAME_CHARS = 2;

export type ModelCheck =
  | { kind: 'ok' }
  /** The block names another product: flashing is blocked. */
  | { kind: 'mismatch'; blockName: string | null; blockProductId: number }
  /** No matching block and the device's name is not in the image: the user must confirm. */
  | { kind: 'nameMissing' };

/**
 * The model check before flashing: `content` is the binary, or for a HEX file its data records
 * (`hexDataBytes`); `expectedPid` the id the image must name (null when unknown).
 */
export function checkImageModel(content: Uint8Array, expectedPid: number | null, deviceName: string): ModelCheck {
  const block = findModelBlock(content);
  if (block && expectedPid !== null) {
    if (block.productId !== expectedPid)
      return { kind: 'mismatch', blockName: block.name || null, blockProductId: block.productId };
    return { kind: 'ok' };
  }
  const name = deviceName.trim();
  if (content.length >= MIN_NAME_SEARCH_BYTES && name.length >= MIN_NAME_CHARS && !imageNamesModel(content, name))
    return { kind: 'nameMissing' };
  return { kind: 'ok' };
}

export type BlModelCheck =
  | { kind: 'ok' }
  | { kind: 'mismatch'; blockName: string | null; blockProductId: number }
  /** No block in the image (an old bootloader), or the device's model is unknown: confirm with a warning. */
  | { kind: 'noBlock' }
  | { kind: 'unknownDevice' };

/** The model check before a bootloader upgrade, against the expected bootloader id. */
export function checkBlModel(image: Uint8Array, expectedBlPid: number | null): BlModelCheck {
  if (expectedBlPid === null) return { kind: 'unknownDevice' };
  const block = findModelBlock(image);
  if (!block) return { kind: 'noBlock' };
  if (block.productId !== expectedBlPid)
    return { kind: 'mismatch', blockName: block.name || null, blockProductId: block.productId };
  return { kind: 'ok' };
}
