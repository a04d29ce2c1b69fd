export type SessionStatus =
  'idle' | 'connecting' | 'connected' | 'error' | 'switchingToBootloader' | 'inBootloader' | 'disconnected';

/** Fields of the device's ping answer the page reads. */
export interface PingResult {
  firmwareVersion?: string;
  bootloaderVersion?: string;
  deviceEnabled?: boolean;
  currentProfile?: number;
  deviceName?: string;
  [key: string]: unknown;
}

/** The parsed configuration; its detailed shape belongs to the configuration views. */
export interface DeviceConfig {
  layerCount?: number;
  currentProfile?: number;
  profiles?: unknown[];
  [key: string]: unknown;
}

export interface DeviceSessionState {
  stableId: string;
  gen?: number;
  sessionHandle: number;
  bootloaderSessionHandle: number;
  state: SessionStatus;
  error: string | null;
  commandError: string | null;
  lastPing: PingResult | null;
  lastConfig: DeviceConfig | null;
  lastRebootResult?: unknown;
  isDirty: boolean;
  isSaving: boolean;
  currentLayerIndex?: number;
  selectedKeys: Set<number>;
  lastDebug: unknown;
  monitorFrameCount: number;
  monitorLastError: string | null;
  monitorLastMs: number;
  monitorMaxRecentMs: number;
  lastHallStatus: unknown;
  hallStatusFrameCount: number;
  hallStatusLastError: string | null;
  macros?: Record<number, unknown>;
  lastImageInfo?: unknown;
  cachedImageBytes?: Uint8Array | null;
  imageUploadProgress?: unknown;
  isUploadingImage?: boolean;
  blOtaProgress: unknown;
  isUploadingBl: boolean;
  firmwareUploadProgress: unknown;
  isUploadingFirmware: boolean;
  /** Whether the host still sees the device's keyboard collection; null = not asked or unknown. */
  keyboardCollection: boolean | null;
}

/** The optional parts a store's session records carry. */
export interface SessionRecordShape {
  /** `gen`: the connection generation. */
  generation: boolean;
  /** `currentLayerIndex`: the device's profile as the page shows it. */
  layerIndex: boolean;
  /** `macros`: the on-board macros read so far. */
  macros: boolean;
  /** The cached screen image, its information and upload progress. */
  screenImage: boolean;
  /** `lastRebootResult`: the answer of the last reboot into the bootloader. */
  rebootResult: boolean;
}

const SCREEN_IMAGE_FIELDS: Partial<DeviceSessionState> = {
  lastImageInfo: null,
  cachedImageBytes: null,
  imageUploadProgress: null,
  isUploadingImage: false,
};

export function newSession(stableId: string, shape: SessionRecordShape): DeviceSessionState {
  const base: DeviceSessionState = {
    stableId,
    sessionHandle: 0,
    bootloaderSessionHandle: 0,
    state: 'idle',
    error: null,
    commandError: null,
    lastPing: null,
    lastConfig: null,
    isDirty: false,
    isSaving: false,
    selectedKeys: new Set(),
    lastDebug: null,
    monitorFrameCount: 0,
    monitorLastError: null,
    monitorLastMs: 0,
    monitorMaxRecentMs: 0,
    lastHallStatus: null,
    hallStatusFrameCount: 0,
    hallStatusLastError: null,
    blOtaProgress: null,
    isUploadingBl: false,
    firmwareUploadProgress: null,
    isUploadingFirmware: false,
    keyboardCollection: null,
  };
  if (shape.macros) base.macros = {};
  if (shape.generation) base.gen = 0;
  if (shape.rebootResult) base.lastRebootResult = null;
  if (shape.layerIndex) base.currentLayerIndex = 0;
  if (shape.screenImage) Object.assign(base, SCREEN_IMAGE_FIELDS);
  return base;
}

/** What disconnect resets: everything learnt from the device during the session. */
export function clearedSessionFields(shape: SessionRecordShape): Partial<DeviceSessionState> {
  const cleared: Partial<DeviceSessionState> = {
    sessionHandle: 0,
    bootloaderSessionHandle: 0,
    lastPing: null,
    lastConfig: null,
    isDirty: false,
    isSaving: false,
    lastDebug: null,
    monitorFrameCount: 0,
    monitorLastError: null,
    monitorLastMs: 0,
    monitorMaxRecentMs: 0,
    lastHallStatus: null,
    hallStatusFrameCount: 0,
    hallStatusLastError: null,
    blOtaProgress: null,
    isUploadingBl: false,
    firmwareUploadProgress: null,
    isUploadingFirmware: false,
    keyboardCollection: null,
  };
  if (shape.screenImage) Object.assign(cleared, SCREEN_IMAGE_FIELDS);
  return cleared;
}
