// The V3's LED packet on its stream interface: 0x4C, the RGB frame, zeros up to the packet size.
export const STREAM_PACKET_SIZE = 1024;
export const LED_PACKET_TAG = 0x4c;

export function v3LedPacket(rgb: Uint8Array): Uint8Array {
  const p = new Uint8Array(STREAM_PACKET_SIZE);
  p[0] = LED_PACKET_TAG;
  p.set(rgb.subarray(0, STREAM_PACKET_SIZE - 1), 1);
  return p;
}
