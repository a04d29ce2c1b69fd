// The receiving side of the band packets, as strict as the device: it rebuilds a framebuffer and
// counts every packet it had to refuse. Used by tests and the benchmark to check the packetiser.
import {
  BAND_ROWS,
  FLAG_FIRST,
  FLAG_LAST,
  FRAME_BYTES,
  PACKET_HEADER,
  PACKET_MAGIC,
  PACKET_SIZE,
  PAYLOAD_MAX,
  ROW_BYTES,
  SCREEN_H,
  bandRows,
} from './packets';

export type BandError = 'magic' | 'rows' | 'sequence' | 'length' | 'flags';

export class BandDecoder {
  readonly pixels = new Uint8Array(FRAME_BYTES);
  readonly errors: Record<BandError, number> = { magic: 0, rows: 0, sequence: 0, length: 0, flags: 0 };
  bandsCompleted = 0;
  private expectSeq: number | null = null;
  private band: { row: number; offset: number; data: Uint8Array } | null = null;

  get errorCount(): number {
    return Object.values(this.errors).reduce((a, n) => a + n, 0);
  }

  /** Feeds one write call's bytes (whole packets). */
  feed(bytes: Uint8Array): void {
    for (let at = 0; at + PACKET_SIZE <= bytes.length; at += PACKET_SIZE)
      this.packet(bytes.subarray(at, at + PACKET_SIZE));
  }

  private packet(p: Uint8Array): void {
    if (p[0] !== PACKET_MAGIC) return this.fail('magic');
    const flags = p[1] as number;
    const row = (p[2] as number) | ((p[3] as number) << 8);
    const rows = p[4] as number;
    const seq = p[5] as number;
    const len = (p[6] as number) | ((p[7] as number) << 8);
    // A gap in the numbering means a lost packet: the band in progress cannot be trusted.
    const seqOk = this.expectSeq === null || seq === this.expectSeq;
    this.expectSeq = (seq + 1) & 0xff;
    if (!seqOk) {
      this.band = null;
      this.errors.sequence++;
    }
    if (row % BAND_ROWS !== 0 || row >= SCREEN_H || rows !== bandRows(row / BAND_ROWS)) return this.fail('rows');
    if (len === 0 || len > PAYLOAD_MAX) return this.fail('length');
    if (flags & FLAG_FIRST) this.band = { row, offset: 0, data: new Uint8Array(rows * ROW_BYTES) };
    const band = this.band;
    if (!band || band.row !== row) return this.fail('flags');
    if (band.offset + len > band.data.length) return this.fail('length');
    band.data.set(p.subarray(PACKET_HEADER, PACKET_HEADER + len), band.offset);
    band.offset += len;
    const full = band.offset === band.data.length;
    if (Boolean(flags & FLAG_LAST) !== full) return this.fail(full ? 'flags' : 'length');
    if (full) {
      this.pixels.set(band.data, row * ROW_BYTES);
      this.bandsCompleted++;
      this.band = null;
    }
  }

  private fail(kind: BandError): void {
    this.errors[kind]++;
    this.band = null;
  }
}
