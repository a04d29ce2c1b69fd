// The V3's LED packet on its stream interface: 0x4C, the RGB frame, zeros up to the packet size.
import { bytesToBase64 } from '../bridge/base64';

export const STREAM_PACKET_SIZE = 1024;
export const LED_PACKET_TAG = 0x4c;

export function v3LedPacket(rgb: Uint8Array): Uint8Array {
  const p = new Uint8Array(STREAM_PACKET_SIZE);
  p[0] = LED_PACKET_TAG;
  p.set(rgb.subarray(0, STREAM_PACKET_SIZE - 1), 1);
  return p;
}

const zeroTails = new Map<number, string>();

/**
 * `bytesToBase64(v3LedPacket(rgb))` without encoding a kilobyte of zeros every frame: the head is
 * cut at a multiple of three bytes, so its Base64 and that of the zero tail simply join.
 */
export function v3LedPacketBase64(rgb: Uint8Array): string {
  const head = Math.ceil((1 + rgb.length) / 3) * 3;
  if (head > STREAM_PACKET_SIZE) return bytesToBase64(v3LedPacket(rgb));
  const bytes = new Uint8Array(head);
  bytes[0] = LED_PACKET_TAG;
  bytes.set(rgb, 1);
  const rest = STREAM_PACKET_SIZE - head;
  let tail = zeroTails.get(rest);
  if (tail === undefined) {
    tail = bytesToBase64(new Uint8Array(rest));
    zeroTails.set(rest, tail);
  }
  return bytesToBase64(bytes) + tail;
}

/**
 * The heads of several frames' packets back to back, for one paced write: 0x4C and the RGB frame,
 * each `headSize` bytes; the host pads each packet with zeros to STREAM_PACKET_SIZE.
 */
export function v3LedHeadsBase64(frames: Uint8Array[]): { base64Bytes: string; headSize: number } {
  const headSize = Math.min(STREAM_PACKET_SIZE, 1 + Math.max(0, ...frames.map((f) => f.length)));
  const all = new Uint8Array(frames.length * headSize);
  frames.forEach((rgb, i) => {
    all[i * headSize] = LED_PACKET_TAG;
    all.set(rgb.subarray(0, headSize - 1), i * headSize + 1);
  });
  return { base64Bytes: bytesToBase64(all), headSize };
}
