// The configuration as the device API's JSON carries it. Only the fields the page edits are typed;
// everything else rides along untouched because configurations are always written whole.

export interface KeyAction {
  type: number;
  value: number;
}

export interface KeyRtConfig {
  pressPercentage: number;
  releasePercentage: number;
  deadZone: number;
  releaseDeadZone: number;
  rtEnabled: boolean;
  baseCurve: number;
  rtCurve: number;
  axisCurve: number;
  baseCurveRef: number;
  rtCurveRef: number;
  axisCurveRef: number;
  [key: string]: unknown;
}

export interface SocdPair {
  key1: number;
  key2: number;
}

/** One profile: a V3/Orlo layer or a V2/V2 SE profile. */
export interface LayerConfig {
  keyRtConfigs: KeyRtConfig[];
  /** Sub-layer (0 main, 1 Fn) → key → slot. */
  keymaps: KeyAction[][][];
  /** Sub-layer → encoder action (click, cw, ccw) → slot; used when a keymap has fewer than 10 keys. */
  encoderKeymap?: KeyAction[][][];
  curvePool: number[][];
  socdPairs: SocdPair[];
  socdPairCount: number;
  [key: string]: unknown;
}

export interface EditableConfig {
  layers?: LayerConfig[];
  profiles?: LayerConfig[];
  layerCount?: number;
  currentProfile?: number;
  deviceName?: string;
  firmwareVersion?: string;
  [key: string]: unknown;
}

export const FREE_SOCD_KEY = 255;

/** A deep copy; configurations are plain JSON, and the copy must not share the store's reactive proxies. */
export function cloneConfig<T>(cfg: T): T {
  return JSON.parse(JSON.stringify(cfg)) as T;
}

/** The profile list, whichever name the model uses for it. */
export function layersOf(cfg: EditableConfig | null | undefined): LayerConfig[] {
  if (!cfg) return [];
  if (Array.isArray(cfg.layers)) return cfg.layers;
  if (Array.isArray(cfg.profiles)) return cfg.profiles;
  return [];
}

export function layerAt(cfg: EditableConfig | null | undefined, index: number): LayerConfig | null {
  const list = layersOf(cfg);
  return list[index] ?? null;
}

/** The layer an edit goes to: the one the page shows, else the device's current profile, clamped. */
export function editLayerIndex(cfg: EditableConfig | null | undefined, shown: number | undefined): number {
  const n = layersOf(cfg).length;
  const want = typeof shown === 'number' ? shown : (cfg?.currentProfile ?? 0);
  return n === 0 ? 0 : Math.min(Math.max(0, want), n - 1);
}

/** Device-wide flags whose change makes the device re-enumerate. */
export const REENUMERATING_FIELDS = ['keyboardMode', 'highReportRate', 'pcMacrosEnabled'] as const;

export function touchesReenumeratingField(before: EditableConfig | null, after: EditableConfig): boolean {
  return REENUMERATING_FIELDS.some((f) => before?.[f] !== after[f]);
}
