// Answers the analog-key bridge's clients from the connected keypads. The host forwards each
// client message with an id and gives up after 500 ms, so every answer is built from one debug
// read at most and failures answer at once.
import type { DebugSnapshot } from '../stores/device-tools';

export const FRAME_READ_TIMEOUT_MS = 50;

export type FallbackKey = 'kivo-v3' | 'kivo-v2' | 'kivo-v2-se-gen2';

export interface ActiveDevice {
  stableId: string | null;
  /** The listed product key ("v3", "orlo", …), when the device list knows it. */
  product: string | null;
  /** The listed display name. */
  label: string | null;
}

/** One model store as the bridge sees it. */
export interface BridgeProvider {
  fallbackKey: FallbackKey;
  /** Multiplies the snapshot's press percentage (half percent, 0..200) into 0..100. */
  scale: number;
  /** The active device while its session is connected with a handle above 0, else null. */
  active(): ActiveDevice | null;
  readDebug(timeoutMs: number): Promise<DebugSnapshot>;
}

export interface FrameKey {
  adc: number;
  pct: number;
  pressed: boolean;
}

export type BridgeAnswer =
  | { devices: { id: string; product: string; label: string }[]; selected: string | null }
  | { ok: true; selected: string | null }
  | { ok: false; selected: string | null; error: 'not_found' }
  | { ts: number; product: string; keys: FrameKey[]; side: boolean[] }
  | { error: 'no_frame' };

export const NO_FRAME = { error: 'no_frame' } as const;

// A read the page gave up on (view left, time-out) is not a device fault worth showing.
const QUIET_ERROR = /cancel|abort|timeout|超时|取消/i;

type Request = { cmd: 'list' } | { cmd: 'select'; id: unknown } | { cmd: 'frame' };

/** Anything that is not an object with a known `cmd` asks for a frame. */
export function parseRequest(msg: string): Request {
  let v: unknown;
  try {
    v = JSON.parse(msg);
  } catch {
    return { cmd: 'frame' };
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return { cmd: 'frame' };
  const o = v as Record<string, unknown>;
  if (o.cmd === 'list') return { cmd: 'list' };
  if (o.cmd === 'select') return { cmd: 'select', id: o.id };
  return { cmd: 'frame' };
}

export function framePct(pressPercentage: unknown, scale: number): number {
  const p = typeof pressPercentage === 'number' && Number.isFinite(pressPercentage) ? pressPercentage : 0;
  return Math.min(100, Math.max(0, Math.round(p * scale)));
}

export class AdcResponder {
  selected: string | null = null;
  frames = 0;
  lastError: string | null = null;
  private readonly reads = new Map<BridgeProvider, Promise<DebugSnapshot>>();

  constructor(
    private readonly providers: readonly BridgeProvider[],
    private readonly now: () => number = () => Date.now(),
  ) {}

  private usable(): { p: BridgeProvider; dev: ActiveDevice; id: string }[] {
    const out: { p: BridgeProvider; dev: ActiveDevice; id: string }[] = [];
    for (const p of this.providers) {
      const dev = p.active();
      if (dev) out.push({ p, dev, id: dev.stableId ?? p.fallbackKey });
    }
    return out;
  }

  async answer(msg: string): Promise<BridgeAnswer> {
    const req = parseRequest(msg);
    if (req.cmd === 'list') {
      return {
        devices: this.usable().map(({ p, dev, id }) => ({
          id,
          product: dev.product ?? p.fallbackKey,
          label: dev.label ?? p.fallbackKey,
        })),
        selected: this.selected,
      };
    }
    if (req.cmd === 'select') {
      if (typeof req.id !== 'string' || req.id === '') {
        this.selected = null;
        return { ok: true, selected: null };
      }
      if (!this.usable().some((u) => u.id === req.id)) {
        return { ok: false, selected: this.selected, error: 'not_found' };
      }
      this.selected = req.id;
      return { ok: true, selected: req.id };
    }
    return this.frame();
  }

  private async frame(): Promise<BridgeAnswer> {
    const usable = this.usable();
    const source = usable.find((u) => u.id === this.selected) ?? usable[0];
    if (!source) return NO_FRAME;
    const { p, dev } = source;
    let snap: DebugSnapshot;
    try {
      snap = await this.sharedRead(p);
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      if (!QUIET_ERROR.test(text)) this.lastError = text;
      return NO_FRAME;
    }
    this.frames++;
    this.lastError = null;
    return {
      ts: this.now(),
      product: dev.product ?? p.fallbackKey,
      keys: (snap.hallKeys ?? []).map((k) => ({
        adc: typeof k.rawAdc === 'number' ? k.rawAdc : 0,
        pct: framePct(k.pressPercentage, p.scale),
        pressed: k.isPressed === true,
      })),
      side: Array.isArray(snap.sideButtons) ? snap.sideButtons.map((b) => b === true) : [],
    };
  }

  /** Requests arriving while a read runs take its answer. */
  private sharedRead(p: BridgeProvider): Promise<DebugSnapshot> {
    let read = this.reads.get(p);
    if (!read) {
      read = p.readDebug(FRAME_READ_TIMEOUT_MS).finally(() => this.reads.delete(p));
      this.reads.set(p, read);
    }
    return read;
  }
}
