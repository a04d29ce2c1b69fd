// The device's own lighting settings (the effect it runs when no stream drives the LEDs): read from
// and written into the device configuration, per layer on the V3 and for the whole device on the
// V2 family.
import { layersOf, type EditableConfig, type LayerConfig } from '../config/types';
import { capabilitiesOf, type LightingCapability, type LightingEffects, type ProductKey } from '../services/products';

/** Shown when the configuration holds no colour. */
export const DEFAULT_LED_COLOUR = 0xff8855;

/** The effect list and ranges of one model's firmware (from the product capabilities). */
export type DeviceLightingModel = LightingEffects;

export function deviceLightingModel(model: ProductKey): DeviceLightingModel | null {
  return capabilitiesOf(model).lighting?.effects ?? null;
}

export interface DeviceLighting {
  mode: number;
  brightness: number;
  speed: number;
  /** 24-bit RGB; null when the configuration has none. */
  colour: number | null;
  reactiveOverlay: boolean;
  flowReverse: boolean;
}

const int = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : fallback);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The layer or profile whose settings are shown. */
export function lightingLayer(cfg: EditableConfig | null | undefined, index: number): LayerConfig | null {
  return layersOf(cfg)[index] ?? null;
}

export function readDeviceLighting(layer: LayerConfig | null): DeviceLighting | null {
  if (!layer) return null;
  return {
    mode: int(layer.ledMode, 0),
    // Held to the range the controls show (a fresh device may hold a larger brightness byte).
    brightness: clamp(int(layer.ledBrightness, 0), 0, 100),
    speed: clamp(int(layer.ledSpeed, 0), 0, 100),
    colour: typeof layer.ledColor === 'number' && Number.isFinite(layer.ledColor) ? layer.ledColor & 0xffffff : null,
    reactiveOverlay: layer.ledReactiveOverlay === true,
    flowReverse: layer.ledFlowReverse === true,
  };
}

export interface LightingTarget {
  capability: LightingCapability;
  model: DeviceLightingModel;
  /** The layer shown (scope "layer"); ignored for settings that belong to the whole device. */
  layerIndex: number;
}

/**
 * Writes the changed fields into a configuration copy: to the shown layer, or, where the settings
 * belong to the whole device, to every profile so that a profile switch does not change them.
 * Values are held to the firmware's ranges; a primary colour also sets every per-LED colour.
 */
export function applyDeviceLighting(
  cfg: EditableConfig,
  change: Partial<DeviceLighting>,
  target: LightingTarget,
): void {
  const all = layersOf(cfg);
  const layers = target.capability.scope === 'global' ? all : all.slice(target.layerIndex, target.layerIndex + 1);
  for (const l of layers) {
    if (change.mode !== undefined) l.ledMode = clamp(int(change.mode, 0), 0, 255);
    if (change.brightness !== undefined) l.ledBrightness = clamp(int(change.brightness, 0), 0, 100);
    if (change.speed !== undefined) l.ledSpeed = clamp(int(change.speed, 0), target.model.speedMin, 100);
    if (change.reactiveOverlay !== undefined) l.ledReactiveOverlay = change.reactiveOverlay;
    if (change.flowReverse !== undefined) l.ledFlowReverse = change.flowReverse;
    if (change.colour !== undefined && change.colour !== null) {
      const c = clamp(int(change.colour, 0), 0, 0xffffff);
      l.ledColor = c;
      if (target.capability.perLedColours) {
        const n = Array.isArray(l.ledColors) && l.ledColors.length > 0 ? l.ledColors.length : target.capability.leds;
        l.ledColors = Array.from({ length: n }, () => c);
      }
    }
  }
}

/** "#FF8855" for the colour picker's caption; the default when absent. */
export function colourHex(c: number | null): string {
  return `#${(c ?? DEFAULT_LED_COLOUR).toString(16).padStart(6, '0').toUpperCase()}`;
}

/** "#rrggbb" (any case) to 24-bit RGB; null when it is not one. */
export function parseColourHex(text: string): number | null {
  const m = /^#([0-9a-f]{6})$/i.exec(text.trim());
  return m?.[1] ? parseInt(m[1], 16) : null;
}
