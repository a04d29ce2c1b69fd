// Messages between the page and a script worker.
import type { LedFrameInputs, ParamDecl } from './core';

export interface CanvasFrameInputs {
  w: number;
  h: number;
  t: number;
  now: number;
  frame: number;
  style: Record<string, unknown>;
  data: Record<string, unknown>;
  params: Record<string, unknown>;
}

export type ToWorker =
  | {
      op: 'run';
      id: number;
      stateKey: string;
      src: string;
      target: 'leds';
      inputs: LedFrameInputs;
      /** Frames to run, `stepMs` apart from `inputs` on (1 when absent); their bytes follow each other. */
      count?: number;
      stepMs?: number;
    }
  | { op: 'run'; id: number; stateKey: string; src: string; target: 'canvas'; inputs: CanvasFrameInputs }
  | { op: 'reset'; id: number; stateKey: string | null }
  | { op: 'probe'; id: number };

/** The most LED frames one run may ask for. */
export const MAX_LED_BATCH = 8;

export type RunStatus = 'ok' | 'compile-error' | 'run-error';

export interface RunReply {
  id: number;
  kind: 'run';
  status: RunStatus;
  /** n × 3 bytes per frame for LEDs (all zero after a compile error). */
  leds?: Uint8Array;
  /** The canvas target's picture (absent after a compile error or without OffscreenCanvas). */
  bitmap?: ImageBitmap;
  error: string | null;
  /** 1-based line in the user's source, when the engine tells. */
  line: number | null;
  /** The declared parameters, only when they changed since the previous run of this state key. */
  params: ParamDecl[] | null;
  /** Time spent in the user's function. */
  ms: number;
}

export interface ResetReply {
  id: number;
  kind: 'reset';
  closeErrors: string[];
}

/** What a script can reach from inside the worker (each entry true = reachable). */
export interface ProbeReply {
  id: number;
  kind: 'probe';
  reachable: Record<string, boolean>;
}

/** Sent once, when the scope is locked down and the worker listens. */
export interface ReadyReply {
  id: 0;
  kind: 'ready';
}

export type FromWorker = RunReply | ResetReply | ProbeReply | ReadyReply;

/** Globals taken away before user code runs. */
export const STRIPPED_GLOBALS = [
  'fetch',
  'XMLHttpRequest',
  'importScripts',
  'indexedDB',
  'caches',
  'BroadcastChannel',
  'Worker',
  'SharedWorker',
  'EventSource',
  'WebTransport',
  'RTCPeerConnection',
  'FileReaderSync',
  'postMessage',
  'onmessage',
  'addEventListener',
  'removeEventListener',
  'dispatchEvent',
  'webkit',
  '__VELTRIX_IPC__',
] as const;
