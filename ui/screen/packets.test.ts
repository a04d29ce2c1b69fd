import { describe, expect, it } from 'vitest';
import { BandDecoder } from './band-decoder';
import {
  BAND_COUNT,
  FRAME_BYTES,
  PACKETS_PER_FRAME,
  PACKET_SIZE,
  SCREEN_H,
  SCREEN_W,
  packBands,
  rgb565,
  rgbaToRgb565,
} from './packets';

function noiseFrame(seed: number): Uint8Array {
  const f = new Uint8Array(FRAME_BYTES);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < f.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    f[i] = x & 0xff;
  }
  return f;
}

const ALL_BANDS = Array.from({ length: BAND_COUNT }, (_, b) => b);

describe('RGB565', () => {
  it.each([
    ['red', [255, 0, 0], [0xf8, 0x00]],
    ['green', [0, 255, 0], [0x07, 0xe0]],
    ['blue', [0, 0, 255], [0x00, 0x1f]],
    ['white', [255, 255, 255], [0xff, 0xff]],
    ['black', [0, 0, 0], [0x00, 0x00]],
    ['low bits dropped', [7, 3, 7], [0x00, 0x00]],
    ['mid grey', [128, 128, 128], [0x84, 0x10]],
  ] as [string, [number, number, number], [number, number]][])('%s', (_name, [r, g, b], [hi, lo]) => {
    const out = rgbaToRgb565(new Uint8Array([r, g, b, 255]), new Uint8Array(2));
    expect([...out]).toEqual([hi, lo]);
    expect(rgb565(r, g, b)).toBe((hi << 8) | lo);
  });

  it('ignores alpha and keeps pixel order', () => {
    const out = rgbaToRgb565(new Uint8Array([255, 0, 0, 0, 0, 0, 255, 128]), new Uint8Array(4));
    expect([...out]).toEqual([0xf8, 0x00, 0x00, 0x1f]);
  });
});

describe('band packets', () => {
  it('a whole frame is 48 packets: nine bands of five and the last band of three', () => {
    const run = packBands(noiseFrame(1), ALL_BANDS, 0);
    expect(PACKETS_PER_FRAME).toBe(48);
    expect(run.packets).toBe(48);
    expect(run.bytes.length).toBe(48 * PACKET_SIZE);
  });

  it('writes the header of every packet of a band', () => {
    const headers = (bands: number[], seq: number) => {
      const run = packBands(noiseFrame(2), bands, seq);
      return Array.from({ length: run.packets }, (_, i) => [
        ...run.bytes.subarray(i * PACKET_SIZE, i * PACKET_SIZE + 8),
      ]);
    };
    // 4544 bytes: 4 × 1016 + 480.
    expect(headers([1], 7)).toEqual([
      [0x53, 1, 8, 0, 8, 7, 0xf8, 3],
      [0x53, 0, 8, 0, 8, 8, 0xf8, 3],
      [0x53, 0, 8, 0, 8, 9, 0xf8, 3],
      [0x53, 0, 8, 0, 8, 10, 0xf8, 3],
      [0x53, 2, 8, 0, 8, 11, 0xe0, 1],
    ]);
    // The 4-row band: 2272 bytes = 1016 + 1016 + 240, and the sequence wraps.
    expect(headers([9], 254)).toEqual([
      [0x53, 1, 72, 0, 4, 254, 0xf8, 3],
      [0x53, 0, 72, 0, 4, 255, 0xf8, 3],
      [0x53, 2, 72, 0, 4, 0, 0xf0, 0],
    ]);
  });

  it('pads the last packet of a band with zeros', () => {
    const frame = new Uint8Array(FRAME_BYTES).fill(0xaa);
    const run = packBands(frame, [0], 0);
    const last = run.bytes.subarray(4 * PACKET_SIZE, 5 * PACKET_SIZE);
    expect(last.subarray(8, 8 + 480).every((b) => b === 0xaa)).toBe(true);
    expect(last.subarray(8 + 480).every((b) => b === 0)).toBe(true);
  });

  it('a strict decoder rebuilds the frame from the packets with no errors', () => {
    const frame = noiseFrame(3);
    const dec = new BandDecoder();
    dec.feed(packBands(frame, ALL_BANDS, 250).bytes);
    expect(dec.errorCount).toBe(0);
    expect(dec.bandsCompleted).toBe(BAND_COUNT);
    expect(dec.pixels).toEqual(frame);
    expect(SCREEN_W * SCREEN_H * 2).toBe(FRAME_BYTES);
  });

  it('a decoder refuses a band with a lost packet and heals with the next whole frame', () => {
    const first = noiseFrame(4);
    const run = packBands(first, ALL_BANDS, 0);
    const dropped = new Uint8Array(run.bytes.length - PACKET_SIZE);
    dropped.set(run.bytes.subarray(0, 2 * PACKET_SIZE));
    dropped.set(run.bytes.subarray(3 * PACKET_SIZE), 2 * PACKET_SIZE);
    const dec = new BandDecoder();
    dec.feed(dropped);
    expect(dec.errors.sequence).toBe(1);
    expect(dec.pixels.subarray(0, 8 * 568)).not.toEqual(first.subarray(0, 8 * 568));
    expect(dec.pixels.subarray(8 * 568)).toEqual(first.subarray(8 * 568));
    const second = noiseFrame(5);
    dec.feed(packBands(second, ALL_BANDS, run.nextSeq).bytes);
    expect(dec.pixels).toEqual(second);
  });
});
