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

export type SessionFlavour = 'v3' | 'v2' | 'v2se';

export function newSession(stableId: string, flavour: SessionFlavour): DeviceSessionState {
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
  if (flavour !== 'v2se') base.macros = {};
  if (flavour === 'v3') {
    Object.assign(base, {
      gen: 0,
      lastRebootResult: null,
      currentLayerIndex: 0,
      lastImageInfo: null,
      cachedImageBytes: null,
      imageUploadProgress: null,
      isUploadingImage: false,
    });
  }
  return base;
}

/** What disconnect resets: everything learnt from the device during the session. */
export function clearedSessionFields(flavour: SessionFlavour): Partial<DeviceSessionState> {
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
  if (flavour === 'v3') {
    Object.assign(cleared, {
      lastImageInfo: null,
      cachedImageBytes: null,
      imageUploadProgress: null,
      isUploadingImage: false,
    });
  }
  return cleared;
}
