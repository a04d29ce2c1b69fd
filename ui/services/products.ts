import type { HidDeviceRecord } from '../bridge/types';

export const VENDOR_ID = 0x5d3e;

export type ProductKey = 'v3' | 'orlo' | 'v2-se-gen2' | 'v2';
export type LegacyKey = 'orlo' | 'kivo-v3' | 'kivo-v2-se-gen2' | 'kivo-v2';

/** The effect list and ranges of one model's firmware lighting. */
export interface LightingEffects {
  /** Mode numbers in list order; their labels are `lighting.device.modes.<set>.m<n>`. */
  modes: readonly number[];
  modeSet: 'standard' | 'se';
  speedMin: number;
  /** Brightness and speed are shown with "%". */
  percent: boolean;
  /** The mode whose flow direction can be reversed. */
  flowMode: number;
}

const STANDARD_EFFECTS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] as const;
const SE_EFFECTS = [0, 3, 4, 5, 6, 7, 8, 10, 11] as const;

/** Lighting the performance view's lighting card drives. */
export interface LightingCapability {
  /** LEDs in a stream frame. */
  leds: number;
  /** Where the device's lighting settings live: per profile layer, or once for the device. */
  scope: 'layer' | 'global';
  /** The configuration also holds one colour per LED, set together with the primary colour. */
  perLedColours: boolean;
  /** The desktop host streams frames over a stream session rather than device commands. */
  streamSession: boolean;
  /** The firmware's own effects the card offers; null when the card shows none. */
  effects: LightingEffects | null;
}

/** What a model has; views read these instead of testing the product key. */
export interface ProductCapabilities {
  /** Profiles the top bar switches between. */
  hasProfiles: boolean;
  /** Where the profile count is read from: the configuration's `layerCount`, or its `profiles` list. */
  profileCountFrom: 'layerCount' | 'profiles' | null;
  /** What saving writes to, as the save button names it. */
  saveTarget: 'device' | 'flash';
  /** Analog keys of the main block (the V2 SE's side keys come on top, per product id). */
  keyCount: number;
  /** Actions one key sends together. */
  slotsPerKey: number;
  hasFnLayer: boolean;
  /** A rotary encoder whose click and turns are mapped as keys 7, 8 and 9. */
  hasEncoder: boolean;
  screen: { width: number; height: number } | null;
  /** Null when the model's performance view has no lighting card. */
  lighting: LightingCapability | null;
  /** On-board macro slots (0 = none). */
  macroSlots: number;
  pcMacros: boolean;
  /** The key-action picker offers PC actions and the custom functions (Fn, WinLock, profile keys). */
  keymapPcActions: boolean;
  customFunctions: boolean;
  /** Custom response curves one layer or profile can hold. */
  curvePoolSize: number;
  /** The old-bootloader banner leads to the bootloader upgrade; otherwise it is a plain note. */
  bootloaderUpgradeBanner: boolean;
  /** A configuration that cannot be read offers restoring the defaults from the error banner. */
  restoreOnConfigReadError: boolean;
}

export interface ProductDescriptor {
  productKey: ProductKey;
  displayName: string;
  productIds: number[];
  bootloaderProductId: number;
  subRoutes: string[];
  /** Sidebar entries in their order (the developer entry is added in developer mode). */
  sidebar: string[];
  capabilities: ProductCapabilities;
  productNames?: Record<number, string>;
  sideKeys?: Record<number, number>;
}

const V3_FAMILY = {
  hasProfiles: true,
  profileCountFrom: 'layerCount',
  saveTarget: 'device',
  slotsPerKey: 4,
  hasFnLayer: true,
  macroSlots: 8,
  pcMacros: true,
  keymapPcActions: true,
  customFunctions: true,
  bootloaderUpgradeBanner: true,
  restoreOnConfigReadError: false,
} as const;

const V2_FAMILY = {
  saveTarget: 'flash',
  slotsPerKey: 4,
  hasFnLayer: false,
  hasEncoder: false,
  screen: null,
  curvePoolSize: 12,
  keymapPcActions: false,
  customFunctions: false,
  bootloaderUpgradeBanner: false,
  restoreOnConfigReadError: true,
} as const;

export const PRODUCTS: readonly ProductDescriptor[] = [
  {
    productKey: 'v3',
    displayName: 'Kivo V3',
    productIds: [0xf00c],
    bootloaderProductId: 0xf00b,
    subRoutes: [
      'performance',
      'keymap',
      'screen',
      'advanced',
      'monitor',
      'calibration',
      'pc-macros',
      'macros',
      'developer',
    ],
    sidebar: ['performance', 'keymap', 'screen', 'advanced', 'monitor', 'calibration', 'pc-macros', 'macros'],
    capabilities: {
      ...V3_FAMILY,
      keyCount: 7,
      hasEncoder: true,
      screen: { width: 284, height: 76 },
      lighting: {
        leds: 7,
        scope: 'layer',
        perLedColours: false,
        streamSession: true,
        effects: { modes: STANDARD_EFFECTS, modeSet: 'standard', speedMin: 0, percent: false, flowMode: 4 },
      },
      curvePoolSize: 12,
    },
  },
  {
    productKey: 'orlo',
    displayName: 'Orlo',
    productIds: [0xf00a],
    bootloaderProductId: 0xf009,
    subRoutes: ['performance', 'keymap', 'calibration', 'advanced', 'monitor', 'pc-macros', 'macros', 'developer'],
    sidebar: ['performance', 'keymap', 'advanced', 'monitor', 'calibration', 'pc-macros', 'macros'],
    capabilities: {
      ...V3_FAMILY,
      keyCount: 64,
      hasEncoder: false,
      screen: null,
      lighting: null,
      curvePoolSize: 64,
    },
  },
  {
    productKey: 'v2-se-gen2',
    displayName: 'Kivo V2 SE',
    productIds: [0xf008, 0xf006],
    bootloaderProductId: 0xf007,
    subRoutes: ['performance', 'keymap', 'calibration', 'monitor', 'advanced', 'developer'],
    sidebar: ['performance', 'keymap', 'calibration', 'monitor', 'advanced'],
    capabilities: {
      ...V2_FAMILY,
      hasProfiles: false,
      profileCountFrom: null,
      keyCount: 3,
      lighting: {
        leds: 3,
        scope: 'global',
        perLedColours: true,
        streamSession: false,
        effects: { modes: SE_EFFECTS, modeSet: 'se', speedMin: 1, percent: true, flowMode: 5 },
      },
      macroSlots: 0,
      pcMacros: false,
    },
    productNames: { 0xf006: 'Kivo V2 SE Gen 1', 0xf008: 'Kivo V2 SE Gen 2' },
    sideKeys: { 0xf006: 1, 0xf008: 3 },
  },
  {
    productKey: 'v2',
    displayName: 'Kivo V2',
    productIds: [0xf004],
    bootloaderProductId: 0xf003,
    subRoutes: ['performance', 'keymap', 'calibration', 'monitor', 'advanced', 'macros', 'pc-macros', 'developer'],
    sidebar: ['performance', 'keymap', 'calibration', 'monitor', 'advanced', 'pc-macros', 'macros'],
    capabilities: {
      ...V2_FAMILY,
      hasProfiles: true,
      profileCountFrom: 'profiles',
      keyCount: 4,
      lighting: {
        leds: 4,
        scope: 'global',
        perLedColours: false,
        streamSession: false,
        effects: { modes: STANDARD_EFFECTS, modeSet: 'standard', speedMin: 1, percent: true, flowMode: 4 },
      },
      macroSlots: 8,
      pcMacros: true,
    },
  },
];

export const BOOTLOADER_NAMES = new Map<number, string>([
  [0xf003, 'Kivo V2'],
  [0xf005, 'Kivo V2 SE Gen 1'],
  [0xf007, 'Kivo V2 SE Gen 2'],
  [0xf009, 'Orlo'],
  [0xf00b, 'Kivo V3'],
]);

export const BOOTLOADER_PRODUCT_KEYS = new Map<number, ProductKey>([
  ...PRODUCTS.map((p) => [p.bootloaderProductId, p.productKey] as [number, ProductKey]),
  [0xf005, 'v2-se-gen2'],
]);

export const LEGACY_APPS = new Map<number, { name: string; key: LegacyKey }>([
  [0xfb01, { name: 'Orlo', key: 'orlo' }],
  [0xfb02, { name: 'Kivo V3', key: 'kivo-v3' }],
  [0xfb03, { name: 'Kivo V2 SE', key: 'kivo-v2-se-gen2' }],
  [0xfe07, { name: 'Kivo V2', key: 'kivo-v2' }],
]);

export const LEGACY_TO_PRODUCT: Record<LegacyKey, ProductKey> = {
  orlo: 'orlo',
  'kivo-v3': 'v3',
  'kivo-v2-se-gen2': 'v2-se-gen2',
  'kivo-v2': 'v2',
};

export const LEGACY_SHARED_BL_PID = 0xfa00;
export const LEGACY_V2_BL_PID = 0xfe08;

export type DeviceTarget =
  | { kind: 'bl'; stableId: string }
  | { kind: 'legacy-bl'; productKey: LegacyKey; stableId: string }
  | { kind: 'legacy-app'; productKey: LegacyKey; stableId: string }
  | { kind: 'product'; productKey: ProductKey; routeName: string; stableId: string }
  | { kind: 'unknown'; stableId: string };

export interface DetectedDevice {
  raw: HidDeviceRecord;
  target: DeviceTarget;
  displayName: string;
  subtitle: string;
}

export function productByKey(key: ProductKey): ProductDescriptor {
  const p = PRODUCTS.find((d) => d.productKey === key);
  if (!p) throw new Error(`unknown product ${key}`);
  return p;
}

export function capabilitiesOf(key: ProductKey): ProductCapabilities {
  return productByKey(key).capabilities;
}

export function productByPid(pid: number): ProductDescriptor | undefined {
  return PRODUCTS.find((p) => p.productIds.includes(pid));
}

export function sideKeyCount(pid: number): number {
  return productByKey('v2-se-gen2').sideKeys?.[pid] ?? 3;
}

export const hexPid = (pid: number) => pid.toString(16).toUpperCase().padStart(4, '0');

/** The translated texts classification needs; passed in so the table stays testable per language. */
export type ClassifyText = (key: string, params?: Record<string, unknown>) => string;

/** Recognises one listed record; null when it is not the maker's device. The order of the checks matters. */
export function classifyDevice(raw: HidDeviceRecord, t: ClassifyText): DetectedDevice | null {
  const pid = raw.productId;
  const stableId = raw.stableId;
  if (raw.vendorId !== VENDOR_ID) return null;

  const blName = BOOTLOADER_NAMES.get(pid);
  if (blName) {
    return {
      raw,
      target: { kind: 'bl', stableId },
      displayName: t('device.blName', { name: blName }),
      subtitle: t('device.inBootloader'),
    };
  }

  if (pid === LEGACY_SHARED_BL_PID) {
    const tail = raw.serialNumber.slice(-4);
    const legacy = /^[0-9a-fA-F]{4}$/.test(tail) ? LEGACY_APPS.get(parseInt(tail, 16)) : undefined;
    if (legacy) {
      return {
        raw,
        target: { kind: 'legacy-bl', productKey: legacy.key, stableId },
        displayName: t('device.legacyBlName', { name: legacy.name }),
        subtitle: t('device.needsUpgrade'),
      };
    }
  }

  const legacyApp = LEGACY_APPS.get(pid);
  if (legacyApp) {
    return {
      raw,
      target: { kind: 'legacy-app', productKey: legacyApp.key, stableId },
      displayName: t('device.legacyAppName', { name: legacyApp.name }),
      subtitle: t('device.needsUpgrade'),
    };
  }

  if (pid === LEGACY_V2_BL_PID) {
    return {
      raw,
      target: { kind: 'legacy-bl', productKey: 'kivo-v2', stableId },
      displayName: t('device.legacyBlName', { name: 'Kivo V2' }),
      subtitle: t('device.needsUpgrade'),
    };
  }

  const product = productByPid(pid);
  if (product) {
    return {
      raw,
      target: {
        kind: 'product',
        productKey: product.productKey,
        routeName: `${product.productKey}-performance`,
        stableId,
      },
      displayName: product.productNames?.[pid] ?? product.displayName,
      subtitle: t('device.connected'),
    };
  }

  return {
    raw,
    target: { kind: 'unknown', stableId },
    displayName: raw.productName || t('device.unknownName'),
    subtitle: t('device.unregistered', { pid: hexPid(pid) }),
  };
}

export type RouteTarget = { name: string; params?: Record<string, string>; query?: Record<string, string> };

/** Where a listed device leads. */
export function routeForTarget(target: DeviceTarget): RouteTarget {
  switch (target.kind) {
    case 'bl':
      return { name: 'v3-bl', params: { stableId: target.stableId } };
    case 'product':
      return { name: target.routeName, params: { stableId: target.stableId } };
    case 'legacy-app':
    case 'legacy-bl':
      return {
        name: 'legacy-upgrade',
        params: { stableId: target.stableId },
        query: { product: target.productKey, mode: target.kind === 'legacy-app' ? 'app' : 'bl' },
      };
    default:
      return { name: 'home' };
  }
}
