// The device's screen band packets: RGB565 pixels (high byte first), 8-row bands, 1024-byte
// packets with an 8-byte header.

export const SCREEN_W = 284;
export const SCREEN_H = 76;
export const ROW_BYTES = SCREEN_W * 2;
export const FRAME_BYTES = ROW_BYTES * SCREEN_H;
export const BAND_ROWS = 8;
export const BAND_COUNT = Math.ceil(SCREEN_H / BAND_ROWS);
export const PACKET_SIZE = 1024;
export const PACKET_HEADER = 8;
export const PAYLOAD_MAX = PACKET_SIZE - PACKET_HEADER;
export const PACKET_MAGIC = 0x53;
export const FLAG_FIRST = 1;
export const FLAG_LAST = 2;

export function bandRows(band: number): number {
  return Math.min(BAND_ROWS, SCREEN_H - band * BAND_ROWS);
}

export function bandBytes(band: number): number {
  return bandRows(band) * ROW_BYTES;
}

export function packetsInBand(band: number): number {
  return Math.ceil(bandBytes(band) / PAYLOAD_MAX);
}

/** Packets of a whole frame: 9 bands of 5 and the 4-row band of 3. */
export const PACKETS_PER_FRAME = Array.from({ length: BAND_COUNT }, (_, b) => packetsInBand(b)).reduce(
  (a, n) => a + n,
  0,
);

export function rgb565(r: number, g: number, b: number): number {
  return ((r & 0xf8) << 8) | ((g & 0xfc) << 3) | (b >> 3);
}

/** RGBA pixels (canvas order) to RGB565, high byte first. */
export function rgbaToRgb565(rgba: ArrayLike<number>, out: Uint8Array = new Uint8Array(FRAME_BYTES)): Uint8Array {
  const n = Math.min(rgba.length >> 2, out.length >> 1);
  for (let i = 0, s = 0, d = 0; i < n; i++, s += 4, d += 2) {
    const v =
      (((rgba[s] as number) & 0xf8) << 8) | (((rgba[s + 1] as number) & 0xfc) << 3) | ((rgba[s + 2] as number) >> 3);
    out[d] = v >> 8;
    out[d + 1] = v & 0xff;
  }
  return out;
}

export function bandsEqual(a: Uint8Array, b: Uint8Array, band: number): boolean {
  const start = band * BAND_ROWS * ROW_BYTES;
  const end = start + bandBytes(band);
  for (let i = start; i < end; i++) if (a[i] !== b[i]) return false;
  return true;
}

export interface PacketRun {
  bytes: Uint8Array;
  packets: number;
  /** The sequence number after the last packet. */
  nextSeq: number;
}

/** Packs the given bands of a frame into consecutive 1024-byte packets, numbering from `seq`. */
export function packBands(frame: Uint8Array, bands: readonly number[], seq: number): PacketRun {
  const count = bands.reduce((a, b) => a + packetsInBand(b), 0);
  const bytes = new Uint8Array(count * PACKET_SIZE);
  let p = 0;
  let s = seq & 0xff;
  for (const band of bands) {
    const row = band * BAND_ROWS;
    const start = row * ROW_BYTES;
    const total = bandBytes(band);
    for (let off = 0; off < total; off += PAYLOAD_MAX) {
      const len = Math.min(PAYLOAD_MAX, total - off);
      const at = p * PACKET_SIZE;
      bytes[at] = PACKET_MAGIC;
      bytes[at + 1] = (off === 0 ? FLAG_FIRST : 0) | (off + len >= total ? FLAG_LAST : 0);
      bytes[at + 2] = row & 0xff;
      bytes[at + 3] = row >> 8;
      bytes[at + 4] = bandRows(band);
      bytes[at + 5] = s;
      bytes[at + 6] = len & 0xff;
      bytes[at + 7] = len >> 8;
      bytes.set(frame.subarray(start + off, start + off + len), at + PACKET_HEADER);
      s = (s + 1) & 0xff;
      p++;
    }
  }
  return { bytes, packets: count, nextSeq: s };
}
