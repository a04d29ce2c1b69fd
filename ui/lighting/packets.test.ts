import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../bridge/base64';
import { STREAM_PACKET_SIZE, v3LedHeadsBase64, v3LedPacket, v3LedPacketBase64 } from './packets';

describe('V3 LED packet', () => {
  it('is 0x4C, the frame and zeros, truncated to 1024 bytes', () => {
    const p = v3LedPacket(Uint8Array.from([255, 128, 0, 1, 2, 3]));
    expect(p.length).toBe(STREAM_PACKET_SIZE);
    expect([...p.subarray(0, 8)]).toEqual([0x4c, 255, 128, 0, 1, 2, 3, 0]);
    expect(p.subarray(7).every((b) => b === 0)).toBe(true);
    const long = v3LedPacket(new Uint8Array(2000).fill(9));
    expect(long.length).toBe(STREAM_PACKET_SIZE);
    expect(long[STREAM_PACKET_SIZE - 1]).toBe(9);
  });

  // Each length leaves the head at another remainder of three, and the long ones take the plain path.
  it.each([0, 1, 2, 3, 9, 12, 21, 1020, 1021, 1022, 1023, 3000])(
    'Base64 of a %i-byte frame equals the packet’s',
    (n) => {
      const rgb = Uint8Array.from({ length: n }, (_, i) => (i * 37 + 11) & 0xff);
      const fast = v3LedPacketBase64(rgb);
      expect(fast).toBe(bytesToBase64(v3LedPacket(rgb)));
      expect(base64ToBytes(fast).length).toBe(STREAM_PACKET_SIZE);
    },
  );

  // The host pads each head with zeros to a packet: padded, the heads must be the packets.
  it.each([[[21, 21, 21, 21]], [[0]], [[6, 21]], [[3000, 3]]])(
    'the heads of frames of %j bytes, padded, are their packets',
    (lengths) => {
      const frames = lengths.map((n, f) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + f * 7 + 1) & 0xff));
      const { base64Bytes, headSize } = v3LedHeadsBase64(frames);
      const heads = base64ToBytes(base64Bytes);
      expect(heads.length).toBe(frames.length * headSize);
      frames.forEach((rgb, f) => {
        const padded = new Uint8Array(STREAM_PACKET_SIZE);
        padded.set(heads.subarray(f * headSize, (f + 1) * headSize));
        expect(padded).toEqual(v3LedPacket(rgb));
      });
    },
  );
});
