// Labels of key actions: short ones on the key pictures, long ones in the picker's "current" line.
import type { KeyAction } from './types';

export type LabelIcon = 'layer' | 'mouse' | 'media' | 'gamepad' | 'macro' | null;

export interface ShortLabel {
  text: string;
  icon: LabelIcon;
}

const hex = (n: number) => `0x${n.toString(16).toUpperCase()}`;

function buildKeyboardTable(): Map<number, string> {
  const t = new Map<number, string>();
  for (let i = 0; i < 26; i++) t.set(4 + i, String.fromCharCode(65 + i));
  for (let i = 1; i <= 9; i++) t.set(29 + i, String(i));
  t.set(39, '0');
  const named: [number, string][] = [
    [40, '↵'],
    [41, 'Esc'],
    [42, '⌫'],
    [43, 'Tab'],
    [44, 'Space'],
    [45, '-'],
    [46, '='],
    [47, '['],
    [48, ']'],
    [49, '\\'],
    [50, '#'],
    [51, ';'],
    [52, "'"],
    [53, '`'],
    [54, ','],
    [55, '.'],
    [56, '/'],
    [57, 'Caps'],
    [70, 'PrtSc'],
    [71, 'ScrLk'],
    [72, 'Pause'],
    [73, 'Ins'],
    [74, 'Home'],
    [75, 'PgUp'],
    [76, 'Del'],
    [77, 'End'],
    [78, 'PgDn'],
    [79, '→'],
    [80, '←'],
    [81, '↓'],
    [82, '↑'],
    [83, 'NumLk'],
    [84, 'Kp/'],
    [85, 'Kp*'],
    [86, 'Kp-'],
    [87, 'Kp+'],
    [88, 'Kp↵'],
    [98, 'Kp0'],
    [99, 'Kp.'],
  ];
  for (const [k, v] of named) t.set(k, v);
  for (let i = 0; i < 12; i++) t.set(58 + i, `F${i + 1}`);
  for (let i = 1; i <= 9; i++) t.set(88 + i, `Kp${i}`);
  // 100..164, with F13–F24 at 104..115 in the middle of the run.
  const high = [
    'Intl\\',
    'Menu',
    'Power',
    'Kp=',
    ...Array.from({ length: 12 }, (_, i) => `F${13 + i}`),
    'Exec',
    'Help',
    'Menu2',
    'Select',
    'Stop',
    'Again',
    'Undo',
    'Cut',
    'Copy',
    'Paste',
    'Find',
    'Mute(kb)',
    'Vol+(kb)',
    'Vol-(kb)',
    'LkCaps',
    'LkNum',
    'LkScr',
    'Kp,',
    'Kp=2',
    ...Array.from({ length: 9 }, (_, i) => `Intl${i + 1}`),
    ...Array.from({ length: 9 }, (_, i) => `Lang${i + 1}`),
    'AltErase',
    'SysReq',
    'Cancel',
    'Clear',
    'Prior',
    'Return',
    'Sep',
    'Out',
    'Oper',
    'ClrAgn',
    'CrSel',
    'ExSel',
  ];
  high.forEach((v, i) => t.set(100 + i, v));
  ['LCtrl', 'LShft', 'LAlt', 'LGui', 'RCtrl', 'RShft', 'RAlt', 'RGui'].forEach((v, i) => t.set(224 + i, v));
  return t;
}

export const KEYBOARD_LABELS: ReadonlyMap<number, string> = buildKeyboardTable();

/** Consumer-page usages with their symbol and long name. */
export const CONSUMER: ReadonlyMap<number, { short: string; long: string }> = new Map([
  [0xb0, { short: '▶', long: 'Play' }],
  [0xb1, { short: '⏸', long: 'Pause' }],
  [0xb2, { short: '⏺', long: 'Record' }],
  [0xb5, { short: '⏭', long: 'Next' }],
  [0xb6, { short: '⏮', long: 'Prev' }],
  [0xb7, { short: '⏹', long: 'Stop' }],
  [0xcd, { short: '⏯', long: 'Play/Pause' }],
  [0xe2, { short: '🔇', long: 'Mute' }],
  [0xe9, { short: '🔊+', long: 'Vol+' }],
  [0xea, { short: '🔊-', long: 'Vol-' }],
  [0x6f, { short: '☀+', long: '亮度+' }],
  [0x70, { short: '☀-', long: '亮度-' }],
  [0x30, { short: 'Pwr', long: 'Power' }],
  [0x32, { short: 'Slp', long: 'Sleep' }],
  [0x34, { short: 'Wake', long: 'Wake' }],
  [0xb8, { short: 'Ejt', long: 'Eject' }],
  [0x192, { short: 'Calc', long: '计算器' }],
  [0x194, { short: 'PC', long: 'My PC' }],
  [0x196, { short: 'Web', long: 'Browser' }],
  [0x18a, { short: 'Mail', long: 'Mail' }],
  [0x183, { short: 'Mus', long: 'Media player' }],
  [0x19e, { short: 'Off', long: 'Lock' }],
  [0x1a0, { short: 'Term', long: 'Terminal' }],
  [0x221, { short: '🔍', long: 'Search' }],
  [0x223, { short: '🏠', long: 'Home' }],
  [0x224, { short: '←', long: 'Back' }],
  [0x225, { short: '→', long: 'Forward' }],
  [0x227, { short: '↻', long: 'Refresh' }],
  [0x22a, { short: '★', long: 'Bookmarks' }],
  [0x201, { short: 'New', long: 'New' }],
  [0x202, { short: 'Opn', long: 'Open' }],
  [0x207, { short: 'Sav', long: 'Save' }],
  [0x279, { short: 'Rep', long: 'Repeat' }],
  [0x1cb, { short: 'AI', long: 'Assistant' }],
]);

export const GAMEPAD_AXES = ['X+', 'X-', 'Y+', 'Y-', 'Z+', 'Z-', 'Rx+', 'Rx-', 'Ry+', 'Ry-', 'Rz+', 'Rz-'];
const MOUSE = new Map([
  [1, 'L'],
  [2, 'R'],
  [4, 'M'],
  [8, '4'],
  [16, '5'],
]);

/** PC macros by event id, for the labels of PC actions. */
export type PcMacroNames = ReadonlyMap<number, string>;

export function shortLabel(a: KeyAction | undefined, pcMacros: PcMacroNames = new Map()): ShortLabel {
  if (!a || a.type === 0) return { text: '—', icon: null };
  const v = a.value;
  switch (a.type) {
    case 1:
      return { text: KEYBOARD_LABELS.get(v) ?? hex(v), icon: null };
    case 2: {
      const text = v === 1 ? 'WLk' : v === 2 ? 'Fn' : v === 16 ? 'P→' : v >= 17 && v <= 20 ? `P${v - 17}` : hex(v);
      return { text, icon: 'layer' };
    }
    case 3:
      return { text: MOUSE.get(v) ?? hex(v), icon: 'mouse' };
    case 4:
      return { text: CONSUMER.get(v)?.short ?? hex(v), icon: 'media' };
    case 5:
      return { text: v >= 17 && v <= 28 ? (GAMEPAD_AXES[v - 17] ?? String(v)) : String(v), icon: 'gamepad' };
    case 6:
      return { text: `M${v}`, icon: 'macro' };
    case 7: {
      const name = pcMacros.get(v);
      return { text: name ? name.slice(0, 4) : `PC${v}`, icon: 'macro' };
    }
    default:
      return { text: hex(v), icon: null };
  }
}

/** A key's label on the picture: its first slot, "+" when more than one slot is in use. */
export function keyLabel(actions: readonly KeyAction[], pcMacros?: PcMacroNames): ShortLabel & { multi: boolean } {
  const used = actions.filter((a) => a.type !== 0);
  return { ...shortLabel(actions[0], pcMacros), multi: used.length > 1 };
}

/** Texts the long labels take from the language; the callers pass `t`. */
export type Translate = (key: string, params?: Record<string, unknown>) => string;

export function longLabel(a: KeyAction | undefined, t: Translate, pcMacros: PcMacroNames = new Map()): string {
  if (!a || a.type === 0) return '—';
  const v = a.value;
  switch (a.type) {
    case 1:
      return KEYBOARD_LABELS.get(v) ?? `Key#${hex(v)}`;
    case 2:
      if (v === 1) return 'WinLock';
      if (v === 2) return 'Fn';
      if (v === 16) return t('keymap.long.profileCycle');
      if (v >= 17 && v <= 20) return `Profile ${v - 17}`;
      return `Custom ${hex(v)}`;
    case 3:
      return MOUSE.has(v) ? `Mouse ${MOUSE.get(v)}` : `Mouse ${hex(v)}`;
    case 4: {
      const c = CONSUMER.get(v);
      if (!c) return `Media#${hex(v)}`;
      return c.long === '亮度+'
        ? t('keymap.long.brightnessUp')
        : c.long === '亮度-'
          ? t('keymap.long.brightnessDown')
          : c.long === '计算器'
            ? t('keymap.long.calculator')
            : c.long;
    }
    case 5:
      return v >= 17 && v <= 28 ? `GP ${t('keymap.long.axis')} ${GAMEPAD_AXES[v - 17]}` : `GP ${v}`;
    case 6:
      return `Macro #${v}`;
    case 7: {
      const name = pcMacros.get(v);
      return name ? `PC: ${name}` : `PC Event #${v}`;
    }
    default:
      return hex(v);
  }
}
