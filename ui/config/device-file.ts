// The "veltrix-device-config" file: export, and an import plan checked whole before anything is written.
import type { ProductCapabilities, ProductKey } from '../services/products';
import { DEAD_ZONE_SUM_MAX } from './dead-zone';
import { cloneConfig, layersOf, type EditableConfig, type LayerConfig } from './types';

export const FILE_FORMAT = 'veltrix-device-config';
export const FILE_VERSION = 1;
export const MAX_MACRO_INSTRUCTIONS = 64;
export const OP_END = 0;

export interface MacroFileEntry {
  index: number;
  instructions: { op: number; arg1: number; arg2: number }[];
}

export interface DeviceConfigFile {
  format: string;
  version: number;
  product: ProductKey;
  exportedAt: string;
  deviceName: string | null;
  firmwareVersion: string | null;
  config: EditableConfig;
  macros?: MacroFileEntry[];
}

/** The device name (or product key) with every run of unsafe characters made one "_". */
export function exportFileName(deviceName: string | null | undefined, product: ProductKey): string {
  const base = deviceName && deviceName.trim() ? deviceName : product;
  return `${base.replace(/[^A-Za-z0-9_.-]+/g, '_')}-config.json`;
}

export function buildExportFile(args: {
  product: ProductKey;
  config: EditableConfig;
  firmwareVersion?: string | null;
  macros: Record<number, MacroFileEntry['instructions']>;
  now?: Date;
}): string {
  const macros = Object.entries(args.macros)
    .map(([index, instructions]) => ({ index: Number(index), instructions }))
    .filter((m) => m.instructions.length > 0)
    .sort((a, b) => a.index - b.index);
  const file: DeviceConfigFile = {
    format: FILE_FORMAT,
    version: FILE_VERSION,
    product: args.product,
    exportedAt: (args.now ?? new Date()).toISOString(),
    deviceName: typeof args.config.deviceName === 'string' ? args.config.deviceName : null,
    firmwareVersion: args.firmwareVersion ?? (args.config.firmwareVersion as string | undefined) ?? null,
    config: args.config,
    ...(macros.length > 0 ? { macros } : {}),
  };
  return JSON.stringify(file, null, 2);
}

export type ImportError =
  | 'bad-json'
  | 'bad-format'
  | 'bad-version'
  | 'product-mismatch'
  | 'not-connected'
  | 'no-config'
  | 'bad-keys'
  | 'bad-keymap'
  | 'bad-range'
  | 'bad-macro';

export type ImportPlan =
  | { ok: false; error: ImportError; detail?: string }
  | { ok: true; config: EditableConfig; macros: MacroFileEntry[]; droppedLayers: number };

/** Fields that describe this very device and stay as the device has them. */
const DEVICE_OWN_FIELDS = [
  'deviceName',
  'firmwareVersion',
  'protocolVersion',
  'configVersion',
  'keyCount',
  'configOk',
  'keyboardOk',
  'hasError',
  'currentKeyboardMode',
  'currentHighReportRate',
  'midpointCalibrated',
  'layerCount',
];

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isInt = (v: unknown, lo: number, hi: number) =>
  typeof v === 'number' && Number.isInteger(v) && v >= lo && v <= hi;

/** Op and both arguments rounded into 0..255, non-objects skipped, END appended unless full or present. */
export function normaliseMacro(list: unknown[]): MacroFileEntry['instructions'] {
  const byte = (v: unknown) => Math.min(255, Math.max(0, Math.round(Number(v) || 0)));
  const out = list.filter(isObj).map((i) => ({ op: byte(i.op), arg1: byte(i.arg1), arg2: byte(i.arg2) }));
  if (out.length > 0 && out.length < MAX_MACRO_INSTRUCTIONS && out[out.length - 1]?.op !== OP_END)
    out.push({ op: OP_END, arg1: 0, arg2: 0 });
  return out;
}

function checkLayer(layer: unknown, keys: number, caps: ProductCapabilities): ImportError | null {
  if (!isObj(layer)) return 'bad-keys';
  const l = layer as Partial<LayerConfig>;
  if (!Array.isArray(l.keyRtConfigs) || l.keyRtConfigs.length !== keys) return 'bad-keys';
  for (const k of l.keyRtConfigs) {
    if (!isObj(k)) return 'bad-range';
    for (const f of ['pressPercentage', 'releasePercentage', 'deadZone', 'releaseDeadZone'])
      if (!isInt(k[f], 0, 100)) return 'bad-range';
    if ((k.deadZone as number) + (k.releaseDeadZone as number) > DEAD_ZONE_SUM_MAX) return 'bad-range';
    for (const f of ['baseCurve', 'rtCurve', 'axisCurve']) if (!isInt(k[f] ?? 0, 0, 30)) return 'bad-range';
    for (const f of ['baseCurveRef', 'rtCurveRef', 'axisCurveRef'])
      if (!isInt(k[f] ?? 0, 0, caps.curvePoolSize)) return 'bad-range';
  }
  if (!Array.isArray(l.keymaps) || l.keymaps.length === 0) return 'bad-keymap';
  const width = (l.keymaps[0] as unknown[][] | undefined)?.[0]?.length;
  for (const sub of l.keymaps) {
    if (!Array.isArray(sub) || sub.length < keys) return 'bad-keymap';
    for (const key of sub) {
      if (!Array.isArray(key) || key.length !== width || key.length > caps.slotsPerKey) return 'bad-keymap';
      for (const a of key) if (!isObj(a) || !isInt(a.type, 0, 7) || !isInt(a.value, 0, 0xffff)) return 'bad-keymap';
    }
  }
  const pool = l.curvePool ?? [];
  if (!Array.isArray(pool) || pool.length > caps.curvePoolSize) return 'bad-range';
  for (const c of pool) {
    if (!Array.isArray(c) || c.length % 2 !== 0 || c.length > 10 || !c.every((v) => isInt(v, 0, 200)))
      return 'bad-range';
  }
  const count = l.socdPairCount ?? 0;
  if (!isInt(count, 0, 5) || !Array.isArray(l.socdPairs ?? [])) return 'bad-range';
  for (const p of (l.socdPairs ?? []).slice(0, count)) {
    if (!isObj(p) || !isInt(p.key1, 0, 254) || !isInt(p.key2, 0, 254) || p.key1 === p.key2) return 'bad-range';
  }
  return null;
}

/**
 * What importing `text` into the current device would write, or why it is refused. Nothing is written
 * unless this says ok.
 */
export function planImport(
  text: string,
  ctx: { product: ProductKey; connected: boolean; current: EditableConfig | null; caps: ProductCapabilities },
): ImportPlan {
  let file: unknown;
  try {
    file = JSON.parse(text);
  } catch {
    return { ok: false, error: 'bad-json' };
  }
  if (!isObj(file) || file.format !== FILE_FORMAT) return { ok: false, error: 'bad-format' };
  if (file.version !== FILE_VERSION) return { ok: false, error: 'bad-version', detail: String(file.version) };
  if (file.product !== ctx.product)
    return { ok: false, error: 'product-mismatch', detail: `${String(file.product)} → ${ctx.product}` };
  if (!ctx.connected || !ctx.current) return { ok: false, error: 'not-connected' };
  if (!isObj(file.config)) return { ok: false, error: 'no-config' };

  const current = ctx.current;
  const config = cloneConfig(file.config) as EditableConfig;
  const listKey = Array.isArray(current.layers) ? 'layers' : 'profiles';
  const fileLayers = config[listKey];
  if (!Array.isArray(fileLayers) || fileLayers.length === 0) return { ok: false, error: 'no-config' };
  const keys = layersOf(current)[0]?.keyRtConfigs.length ?? ctx.caps.keyCount;
  for (const layer of fileLayers) {
    const bad = checkLayer(layer, keys, ctx.caps);
    if (bad) return { ok: false, error: bad };
  }

  const macros: MacroFileEntry[] = [];
  if (file.macros !== undefined) {
    if (!Array.isArray(file.macros)) return { ok: false, error: 'bad-macro' };
    for (const m of file.macros) {
      if (!isObj(m) || !isInt(m.index, 0, Math.max(0, ctx.caps.macroSlots - 1)) || !Array.isArray(m.instructions))
        return { ok: false, error: 'bad-macro' };
      if (ctx.caps.macroSlots === 0 || m.instructions.length > MAX_MACRO_INSTRUCTIONS)
        return { ok: false, error: 'bad-macro' };
      macros.push({ index: m.index as number, instructions: normaliseMacro(m.instructions) });
    }
  }

  const deviceLayers = layersOf(current).length;
  const droppedLayers = Math.max(0, fileLayers.length - deviceLayers);
  // Layers the file lacks keep what the device has.
  config[listKey] = layersOf(current).map((own, i) => (fileLayers[i] as LayerConfig | undefined) ?? own);
  for (const f of DEVICE_OWN_FIELDS) {
    if (f in current) config[f] = current[f];
    else if (f in config) config[f] = undefined;
  }
  const cp = typeof config.currentProfile === 'number' ? config.currentProfile : 0;
  config.currentProfile = Math.min(Math.max(0, cp), Math.max(0, deviceLayers - 1));
  return { ok: true, config: JSON.parse(JSON.stringify(config)) as EditableConfig, macros, droppedLayers };
}
