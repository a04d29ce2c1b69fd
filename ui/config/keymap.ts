// Key actions in a layer's keymaps, with the V3 encoder (keys 7, 8, 9) wherever the layer keeps it.
import type { KeyAction, LayerConfig } from './types';

export const NONE: KeyAction = { type: 0, value: 0 };
/** Key indexes of the encoder's click, clockwise and counter-clockwise turns. */
export const ENCODER_KEYS = [7, 8, 9] as const;
const FULL_KEYMAP_KEYS = 10;

export const isNone = (a: KeyAction | undefined) => !a || a.type === 0;

/**
 * Pads every key of every sub-layer to one slot count (at least `minSlots`): the device refuses a
 * keymap whose keys carry different counts.
 */
export function padKeymaps(layer: LayerConfig, minSlots = 0): void {
  const width = Math.max(minSlots, ...layer.keymaps.flatMap((sub) => sub.map((key) => key.length)));
  for (const sub of layer.keymaps) {
    for (const [k, key] of sub.entries()) {
      const padded = [...key];
      while (padded.length < width) padded.push({ ...NONE });
      sub[k] = padded;
    }
  }
}

/** Whether the encoder's actions sit in the key map (10 keys) rather than in its own map. */
export function encoderInKeymap(layer: LayerConfig, sub: number): boolean {
  return (layer.keymaps[sub]?.length ?? 0) >= FULL_KEYMAP_KEYS;
}

export function isEncoderKey(key: number): boolean {
  return (ENCODER_KEYS as readonly number[]).includes(key);
}

/** The actions of a key (slot list, missing slots absent). */
export function keyActions(layer: LayerConfig | null, sub: number, key: number): KeyAction[] {
  if (!layer) return [];
  if (isEncoderKey(key) && !encoderInKeymap(layer, sub)) return layer.encoderKeymap?.[sub]?.[key - 7] ?? [];
  return layer.keymaps[sub]?.[key] ?? [];
}

/** Writes one slot of a key, filling earlier missing slots with none; the keymap stays regular. */
export function setKeyAction(layer: LayerConfig, sub: number, key: number, slot: number, action: KeyAction): void {
  if (isEncoderKey(key) && !encoderInKeymap(layer, sub)) {
    const enc = (layer.encoderKeymap ??= []);
    while (enc.length <= sub) enc.push([[], [], []]);
    const subMap = enc[sub] as KeyAction[][];
    while (subMap.length < 3) subMap.push([]);
    const list = [...(subMap[key - 7] ?? [])];
    while (list.length <= slot) list.push({ ...NONE });
    list[slot] = { ...action };
    subMap[key - 7] = list;
    return;
  }
  const map = layer.keymaps[sub];
  if (!map) return;
  const list = [...(map[key] ?? [])];
  while (list.length <= slot) list.push({ ...NONE });
  list[slot] = { ...action };
  map[key] = list;
  padKeymaps(layer);
}

/** Whether a key or encoder entry in any sub-layer is mapped to a gamepad axis or trigger (17..30). */
export function mappedToGamepadAxis(layer: LayerConfig | null, key: number): boolean {
  if (!layer) return false;
  return layer.keymaps.some((_, sub) =>
    keyActions(layer, sub, key).some((a) => a.type === 5 && a.value >= 17 && a.value <= 30),
  );
}
