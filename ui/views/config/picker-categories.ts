// The key-action picker's categories, in order, and which a model offers.
import type { KeyAction } from '../../config/types';
import type { ProductCapabilities } from '../../services/products';

export interface PickerEntry {
  action: KeyAction;
  /** Literal text, or an i18n key when `i18n` is set. */
  text: string;
  i18n?: Record<string, unknown>;
}

export type CategoryId =
  | 'keyboard'
  | 'letters'
  | 'digits'
  | 'control'
  | 'fkeys'
  | 'nav'
  | 'modifiers'
  | 'mouse'
  | 'media'
  | 'gamepad'
  | 'macro'
  | 'pc'
  | 'fn'
  | 'none';

const kb = (value: number, text: string): PickerEntry => ({ action: { type: 1, value }, text });
const range = (from: number, n: number, text: (i: number) => string) =>
  Array.from({ length: n }, (_, i) => kb(from + i, text(i)));

const LETTERS = range(4, 26, (i) => String.fromCharCode(65 + i));
const DIGITS = [...range(30, 9, (i) => String(i + 1)), kb(39, '0')];
const CONTROL = [
  kb(41, 'Esc'),
  kb(43, 'Tab'),
  kb(57, 'Caps'),
  kb(44, 'Space'),
  kb(40, 'Enter'),
  kb(42, 'Backspace'),
  kb(45, '-'),
  kb(46, '='),
  kb(47, '['),
  kb(48, ']'),
  kb(49, '\\'),
  kb(51, ';'),
  kb(52, "'"),
  kb(53, '`'),
  kb(54, ','),
  kb(55, '.'),
  kb(56, '/'),
  kb(70, 'PrtSc'),
  kb(71, 'ScrLk'),
  kb(72, 'Pause'),
];
const FKEYS = [...range(58, 12, (i) => `F${i + 1}`), ...range(104, 12, (i) => `F${i + 13}`)];
const NAV = [
  kb(73, 'Ins'),
  kb(74, 'Home'),
  kb(75, 'PgUp'),
  kb(76, 'Del'),
  kb(77, 'End'),
  kb(78, 'PgDn'),
  kb(82, '↑'),
  kb(81, '↓'),
  kb(80, '←'),
  kb(79, '→'),
];
const MODIFIERS = ['LCtrl', 'LShift', 'LAlt', 'LWin', 'RCtrl', 'RShift', 'RAlt', 'RWin'].map((n, i) => kb(224 + i, n));
const NUMPAD = [
  kb(83, 'NumLk'),
  kb(84, 'Kp/'),
  kb(85, 'Kp*'),
  kb(86, 'Kp-'),
  ...range(95, 3, (i) => `Kp${i + 7}`),
  kb(87, 'Kp+'),
  ...range(92, 3, (i) => `Kp${i + 4}`),
  ...range(89, 3, (i) => `Kp${i + 1}`),
  kb(88, 'Kp↵'),
  kb(98, 'Kp0'),
  kb(99, 'Kp.'),
];

/** The full keyboard: function row, main block, navigation block and numeric keypad, as rows. */
export const KEYBOARD_ROWS: PickerEntry[][] = [
  [kb(41, 'Esc'), ...range(58, 12, (i) => `F${i + 1}`), kb(70, 'PrtSc'), kb(71, 'ScrLk'), kb(72, 'Pause')],
  [kb(53, '`'), ...DIGITS, kb(45, '-'), kb(46, '='), kb(42, '⌫'), kb(73, 'Ins'), kb(74, 'Home'), kb(75, 'PgUp')],
  [
    kb(43, 'Tab'),
    ...'QWERTYUIOP'.split('').map((c) => kb(c.charCodeAt(0) - 61, c)),
    kb(47, '['),
    kb(48, ']'),
    kb(49, '\\'),
    kb(76, 'Del'),
    kb(77, 'End'),
    kb(78, 'PgDn'),
  ],
  [
    kb(57, 'Caps'),
    ...'ASDFGHJKL'.split('').map((c) => kb(c.charCodeAt(0) - 61, c)),
    kb(51, ';'),
    kb(52, "'"),
    kb(40, '↵'),
  ],
  [
    kb(225, 'LShft'),
    ...'ZXCVBNM'.split('').map((c) => kb(c.charCodeAt(0) - 61, c)),
    kb(54, ','),
    kb(55, '.'),
    kb(56, '/'),
    kb(229, 'RShft'),
    kb(82, '↑'),
  ],
  [
    kb(224, 'LCtrl'),
    kb(227, 'LGui'),
    kb(226, 'LAlt'),
    kb(44, 'Space'),
    kb(230, 'RAlt'),
    kb(231, 'RGui'),
    kb(228, 'RCtrl'),
    kb(80, '←'),
    kb(81, '↓'),
    kb(79, '→'),
  ],
  NUMPAD,
];

const MOUSE: PickerEntry[] = [
  { action: { type: 3, value: 1 }, text: 'picker.mouseLeft', i18n: {} },
  { action: { type: 3, value: 2 }, text: 'picker.mouseRight', i18n: {} },
  { action: { type: 3, value: 4 }, text: 'picker.mouseMiddle', i18n: {} },
  { action: { type: 3, value: 8 }, text: 'picker.mouse4', i18n: {} },
  { action: { type: 3, value: 16 }, text: 'picker.mouse5', i18n: {} },
];
const MEDIA: PickerEntry[] = [
  [0xe9, 'Vol+'],
  [0xea, 'Vol-'],
  [0xe2, 'Mute'],
  [0xcd, 'Play'],
  [0xb6, 'Prev'],
  [0xb5, 'Next'],
  [0xb7, 'Stop'],
].map(([value, text]) => ({ action: { type: 4, value: value as number }, text: text as string }));
const AXES = ['X Axis', 'Y Axis', 'Z Axis', 'X Rot', 'Y Rot', 'Z Rot'];
const ROT = ['', '', '', ' (Rx)', ' (Ry)', ' (Rz)'];
const GAMEPAD: PickerEntry[] = [
  ...Array.from({ length: 16 }, (_, i) => ({ action: { type: 5, value: i + 1 }, text: `GP B${i + 1}` })),
  ...AXES.flatMap((a, i) => [
    { action: { type: 5, value: 17 + 2 * i }, text: `${a} +${ROT[i]}` },
    { action: { type: 5, value: 18 + 2 * i }, text: `${a} −${ROT[i]}` },
  ]),
  { action: { type: 5, value: 29 }, text: 'LT Trigger' },
  { action: { type: 5, value: 30 }, text: 'RT Trigger' },
];
const MACROS: PickerEntry[] = Array.from({ length: 8 }, (_, n) => ({
  action: { type: 6, value: n },
  text: 'picker.macro',
  i18n: { n },
}));
const FN: PickerEntry[] = [
  { action: { type: 2, value: 2 }, text: 'picker.fnHold', i18n: {} },
  { action: { type: 2, value: 1 }, text: 'WinLock' },
  { action: { type: 2, value: 16 }, text: 'picker.profileCycle', i18n: {} },
  ...[0, 1, 2, 3].map((n) => ({ action: { type: 2, value: 17 + n }, text: 'picker.toProfile', i18n: { n } })),
];
const NONE_ENTRY: PickerEntry[] = [{ action: { type: 0, value: 0 }, text: 'picker.clearAction', i18n: {} }];

export const CATEGORY_ENTRIES: Record<Exclude<CategoryId, 'keyboard' | 'pc'>, PickerEntry[]> = {
  letters: LETTERS,
  digits: DIGITS,
  control: CONTROL,
  fkeys: FKEYS,
  nav: NAV,
  modifiers: MODIFIERS,
  mouse: MOUSE,
  media: MEDIA,
  gamepad: GAMEPAD,
  macro: MACROS,
  fn: FN,
  none: NONE_ENTRY,
};

const ORDER: CategoryId[] = [
  'keyboard',
  'letters',
  'digits',
  'control',
  'fkeys',
  'nav',
  'modifiers',
  'mouse',
  'media',
  'gamepad',
  'macro',
  'pc',
  'fn',
  'none',
];

/** The categories a model offers, in order. */
export function categoriesFor(caps: ProductCapabilities): CategoryId[] {
  return ORDER.filter((c) => {
    if (c === 'pc') return caps.keymapPcActions;
    if (c === 'fn') return caps.customFunctions;
    if (c === 'macro') return caps.macroSlots > 0;
    return true;
  });
}

/** The category that holds an action (the keyboard for keyboard keys and none). */
export function categoryOf(a: KeyAction | undefined, offered: CategoryId[]): CategoryId {
  if (!a || a.type === 0 || a.type === 1) return offered.includes('keyboard') ? 'keyboard' : 'letters';
  const byType: Record<number, CategoryId> = { 2: 'fn', 3: 'mouse', 4: 'media', 5: 'gamepad', 6: 'macro', 7: 'pc' };
  const c = byType[a.type];
  return c && offered.includes(c) ? c : (offered[0] ?? 'none');
}
