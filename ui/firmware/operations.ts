// The firmware operations the model stores share: upgrade from the application, upload to a device
// already in its bootloader, bootloader upgrade, reboot into the bootloader. Every check runs before
// the device is touched.
import { watch } from 'vue';
import type { HidExportsApi } from '../bridge/device-runtime';
import { errorText } from '../bridge/types';
import { buildExportFile, exportFileName } from '../config/device-file';
import type { EditableConfig } from '../config/types';
import { tr } from '../i18n';
import { useConfirmStore } from '../services/confirm';
import { BOOTLOADER_NAMES, type ProductKey } from '../services/products';
import { saveTextFile } from '../services/save-file';
import { callHid } from '../stores/device-tools';
import { useDeviceRuntimeStore } from '../stores/device-runtime';
import { useDevicesStore } from '../stores/devices';
import type { SessionCore } from '../stores/session-core';
import type { DeviceSessionState } from '../stores/session-types';
import {
  checkBlModel,
  checkImageModel,
  expectedAppProductId,
  expectedBlProductId,
  hexDataBytes,
  productIdOf,
} from './image-check';
import { BL_POLL_MS, FIRMWARE_POLL_MS, parseBlProgress, parseProgress, type FirmwareProgress } from './progress';

/** The word each model family has in the device API's names. */
export type ApiFamily = 'KivoV3' | 'KivoV2' | 'KivoV2SeGen2';

/** Bootloaders the application upgrade of the V2 stores can write through. */
export const HALVIK_V2_BL_PIDS: readonly number[] = [0xf003, 0xf005, 0xf007];
/** The device list is read again this long after a flash, while the device comes back. */
export const RELIST_AFTER_FLASH_MS = [1500, 2500, 4000];
const CLOSE_TIMEOUT_MS = 1500;

export interface FirmwareOpsConfig {
  family: ApiFamily;
  /** Final message once the device restarts. */
  doneKey: 'firmware.progress.doneV3' | 'firmware.progress.doneV2';
  /** The V2 stores write only through the new Halvik bootloaders. */
  requireHalvikBl: boolean;
  /** The configuration to back up before a flash, when the store can read one. */
  backupSource?: () => { product: ProductKey; config: unknown; macros: unknown } | null;
}

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

const hexPid = (pid: number) => pid.toString(16).toUpperCase().padStart(4, '0');

/** The content the model check reads: the binary, or a HEX file's data records. */
export function modelCheckContent(bytes: Uint8Array, isHex: boolean): Uint8Array {
  return isHex ? hexDataBytes(new TextDecoder().decode(bytes)) : bytes;
}

/**
 * Runs the model check with its dialogs; true when flashing may go on. A block naming another
 * product blocks; a missing model name asks.
 */
export async function confirmImageModel(
  bytes: Uint8Array,
  isHex: boolean,
  stableId: string,
  deviceName: string,
): Promise<boolean> {
  const confirm = useConfirmStore();
  const outcome = checkImageModel(modelCheckContent(bytes, isHex), expectedAppProductId(stableId), deviceName);
  if (outcome.kind === 'mismatch') {
    await confirm.confirm({
      title: tr('firmware.model.blockedTitle'),
      body: tr('firmware.model.blockedBody', {
        fw: outcome.blockName ?? tr('firmware.model.otherModel'),
        device: deviceName || tr('firmware.model.unknownDevice'),
      }),
      danger: true,
      confirmText: tr('firmware.model.gotIt'),
      cancelText: tr('firmware.model.gotIt'),
    });
    return false;
  }
  if (outcome.kind === 'nameMissing') {
    return confirm.confirm({
      title: tr('firmware.model.maybeTitle'),
      body: tr('firmware.model.maybeBody', { device: deviceName }),
      danger: true,
      confirmText: tr('firmware.model.flashAnyway'),
      cancelText: tr('common.cancel'),
    });
  }
  return true;
}

/** Where the configuration backup taken before a flash is kept for the offer to restore it. */
export const BACKUP_KEY_PREFIX = 'veltrix:firmware-backup:';

export interface FirmwareBackup {
  stableIdSuffix: string;
  product: ProductKey;
  fileName: string;
  text: string;
  takenAt: number;
}

/** The serial (SN_…) or path (PATH_…) part of a stable identity: the same physical device in any mode. */
export function identitySuffix(stableId: string): string {
  const m = /(SN_|PATH_).*$/.exec(stableId);
  return m ? m[0] : stableId;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readBackup(stableId: string): FirmwareBackup | null {
  const raw = storage()?.getItem(BACKUP_KEY_PREFIX + identitySuffix(stableId));
  if (!raw) return null;
  try {
    return JSON.parse(raw) as FirmwareBackup;
  } catch {
    return null;
  }
}

export function dropBackup(stableId: string): void {
  storage()?.removeItem(BACKUP_KEY_PREFIX + identitySuffix(stableId));
}

/**
 * Exports the configuration as a device-config file before a flash: handed to the saver (the
 * desktop's save dialog, a download in a browser) and kept locally for the offer to restore it
 * once the new firmware runs. Returns the file name, or null when there was nothing to back up.
 */
export async function backupBeforeFlash(
  stableId: string,
  source: { product: ProductKey; config: unknown; macros: unknown; firmwareVersion: string | null },
): Promise<string | null> {
  const config = source.config as EditableConfig | null;
  if (!config) return null;
  const text = buildExportFile({
    product: source.product,
    config,
    firmwareVersion: source.firmwareVersion,
    macros: (source.macros ?? {}) as Record<number, { op: number; arg1: number; arg2: number }[]>,
  });
  const fileName = exportFileName(config.deviceName, source.product).replace(/-config\.json$/, '-backup-config.json');
  const backup: FirmwareBackup = {
    stableIdSuffix: identitySuffix(stableId),
    product: source.product,
    fileName,
    text,
    takenAt: Date.now(),
  };
  storage()?.setItem(BACKUP_KEY_PREFIX + backup.stableIdSuffix, JSON.stringify(backup));
  await saveTextFile(fileName, text);
  return fileName;
}

/** Polls the device layer's progress into the session record until stopped. */
function pollProgress<P>(
  read: () => unknown,
  parse: (text: unknown) => P | null,
  onProgress: (p: P) => void,
  everyMs: number,
): { stop: () => void } {
  const timer = setInterval(() => {
    let text: unknown;
    try {
      text = read();
    } catch {
      return;
    }
    const p = parse(text);
    if (p) onProgress(p);
  }, everyMs);
  return { stop: () => clearInterval(timer) };
}

async function closeQuietly(hid: HidExportsApi, handle: number): Promise<void> {
  if (!handle) return;
  await Promise.race([
    hid.CloseSessionAsync(handle).catch(() => undefined),
    new Promise((r) => setTimeout(r, CLOSE_TIMEOUT_MS)),
  ]);
}

interface RebootResult {
  bootloaderSessionHandle?: number;
  enterCommand?: string;
  bootloaderVersion?: string | null;
  bootloaderSupportsOnce?: boolean;
}

/** How long a flashed device is waited for while it restarts into its new firmware. */
export const RETURN_WAIT_MS = 20000;

/**
 * A flashed device is off the bus while it restarts: it is marked as expected back until it is
 * listed again, so views wait for it instead of moving to another device. The store may forget
 * its idle record meanwhile, so the record cannot be what they go by.
 */
function expectBack(devices: ReturnType<typeof useDevicesStore>, id: string): void {
  devices.awaitingReturn = [...devices.awaitingReturn.filter((x) => x !== id), id];
  let left = false;
  const stop = watch(
    () => devices.uniqueDevices,
    (list) => {
      if (!list.some((d) => d.raw.stableId === id)) left = true;
      else if (left) done();
    },
  );
  const timer = setTimeout(() => done(), RETURN_WAIT_MS);
  function done(): void {
    stop();
    clearTimeout(timer);
    devices.awaitingReturn = devices.awaitingReturn.filter((x) => x !== id);
  }
}

/** The firmware operations of one model store. */
export function createFirmwareOps(core: SessionCore, config: FirmwareOpsConfig) {
  const runtime = useDeviceRuntimeStore();
  const devices = useDevicesStore();
  const fam = config.family;
  // Claimed synchronously on entry, before the first await, so a second start is refused.
  const claimed = new Set<string>();
  const claim = (key: string) => (claimed.has(key) ? false : (claimed.add(key), true));

  const patchProgress = (id: string, p: FirmwareProgress | null) => {
    if (core.get(id)) core.patch(id, { firmwareUploadProgress: p });
  };

  /** Reboots the active device into its bootloader; the answer, or an error text. */
  async function enterBootloader(id: string, rec: DeviceSessionState): Promise<RebootResult | string> {
    const hid = runtime.hid;
    if (!hid) return tr('session.runtimeNotLoaded');
    const blPid = expectedBlProductId(id) ?? 0;
    const fw = rec.lastPing?.firmwareVersion ?? '';
    core.patch(id, { state: 'switchingToBootloader' });
    try {
      const text =
        fam === 'KivoV3'
          ? await callHid<string>(hid, 'RebootKivoV3ToBootloaderAsync', rec.sessionHandle, fw, blPid)
          : await callHid<string>(hid, `Reboot${fam}ToBootloaderAsync`, rec.sessionHandle, blPid);
      const result = JSON.parse(text) as RebootResult;
      core.patch(id, { sessionHandle: 0, lastRebootResult: result });
      return result;
    } catch (e) {
      // The application session is retired by the device layer whatever happened.
      core.patch(id, { sessionHandle: 0 });
      return errorText(e);
    }
  }

  /** Reboots into the bootloader and keeps its session in the record. */
  async function rebootToBootloader(): Promise<boolean> {
    const id = core.activeStableId.value;
    const rec = id ? core.get(id) : undefined;
    if (!id || !rec || !core.isConnectedRec(rec)) {
      if (id) core.patch(id, { commandError: tr('session.notConnected') });
      return false;
    }
    const out = await enterBootloader(id, rec);
    if (typeof out === 'string' || !out.bootloaderSessionHandle) {
      core.patch(id, { state: 'error', commandError: typeof out === 'string' ? out : tr('firmware.op.switchFailed') });
      return false;
    }
    core.patch(id, { state: 'inBootloader', bootloaderSessionHandle: out.bootloaderSessionHandle });
    return true;
  }

  /** Application → bootloader → new firmware → application. */
  async function upgradeFirmware(bytes: Uint8Array, isHex: boolean, skipModelCheck = false): Promise<boolean> {
    const id = core.activeStableId.value;
    const rec = id ? core.get(id) : undefined;
    const hid = runtime.hid;
    if (!id || !rec || !core.isConnectedRec(rec) || !hid) {
      if (id) core.patch(id, { commandError: tr('firmware.op.notConnected') });
      return false;
    }
    if (rec.isUploadingFirmware || !claim(`fw:${id}`)) return false;
    try {
      return await upgradeClaimed(id, rec, hid, bytes, isHex, skipModelCheck);
    } finally {
      claimed.delete(`fw:${id}`);
    }
  }

  async function upgradeClaimed(
    id: string,
    rec: DeviceSessionState,
    hid: HidExportsApi,
    bytes: Uint8Array,
    isHex: boolean,
    skipModelCheck: boolean,
  ): Promise<boolean> {
    const blPid = expectedBlProductId(id);
    if (config.requireHalvikBl && (blPid === null || !HALVIK_V2_BL_PIDS.includes(blPid))) {
      core.patch(id, { commandError: tr('firmware.op.notHalvikBl', { pid: blPid === null ? '?' : hexPid(blPid) }) });
      return false;
    }
    if (!skipModelCheck) {
      const ok = await confirmImageModel(bytes, isHex, id, rec.lastPing?.deviceName ?? '');
      if (!ok) return false;
    }
    core.patch(id, {
      isUploadingFirmware: true,
      commandError: null,
      firmwareUploadProgress: { stage: 'Validating', current: 0, total: 1, message: tr('firmware.progress.preparing') },
    });
    const poll = pollProgress(
      () => callHidSync(hid, 'GetKivoV3FirmwareUploadProgress'),
      parseProgress,
      (p) => patchProgress(id, p),
      FIRMWARE_POLL_MS,
    );
    let blHandle = 0;
    try {
      const source = config.backupSource?.();
      if (source) {
        await backupBeforeFlash(id, {
          ...source,
          firmwareVersion: rec.lastPing?.firmwareVersion ?? null,
        });
      }
      const out = await enterBootloader(id, rec);
      if (typeof out === 'string') throw new Error(out);
      blHandle = out.bootloaderSessionHandle ?? 0;
      if (blHandle <= 0) throw new Error(tr('firmware.op.switchFailed'));
      core.patch(id, { state: 'inBootloader', bootloaderSessionHandle: blHandle });
      await callHid<unknown>(hid, 'UploadKivoV3FirmwareAsync', blHandle, toBase64(bytes), isHex);
      poll.stop();
      await closeQuietly(hid, blHandle);
      blHandle = 0;
      core.patch(id, {
        bootloaderSessionHandle: 0,
        state: 'disconnected',
        isUploadingFirmware: false,
        firmwareUploadProgress: { stage: 'Finishing', current: 1, total: 1, done: true, message: tr(config.doneKey) },
      });
      expectBack(devices, id);
      devices.refreshAt(RELIST_AFTER_FLASH_MS);
      return true;
    } catch (e) {
      poll.stop();
      if (blHandle) await closeQuietly(hid, blHandle);
      // The device stays in its bootloader; the bootloader view offers the upload again.
      core.patch(id, {
        bootloaderSessionHandle: 0,
        // Still in the application when it failed before the reboot (the backup, say).
        state: core.get(id)?.sessionHandle ? 'connected' : 'disconnected',
        isUploadingFirmware: false,
        firmwareUploadProgress: null,
        commandError: tr('firmware.op.failed', { msg: errorText(e) }),
      });
      devices.refreshAt(RELIST_AFTER_FLASH_MS);
      return false;
    }
  }

  /** Flashes a device that is already in its bootloader (the bootloader view). */
  async function uploadFirmwareInBlMode(stableId: string, bytes: Uint8Array, isHex: boolean): Promise<boolean> {
    const hid = runtime.hid;
    if (!hid) return false;
    if (core.ensure(stableId).isUploadingFirmware || !claim(`fw:${stableId}`)) return false;
    try {
      return await uploadInBlClaimed(stableId, hid, bytes, isHex);
    } finally {
      claimed.delete(`fw:${stableId}`);
    }
  }

  async function uploadInBlClaimed(
    stableId: string,
    hid: HidExportsApi,
    bytes: Uint8Array,
    isHex: boolean,
  ): Promise<boolean> {
    const listed = devices.findByStableId(stableId)?.displayName ?? '';
    const name =
      listed.replace(/\s*[(（][^()（）]*[)）]\s*$/, '') || BOOTLOADER_NAMES.get(productIdOf(stableId) ?? 0) || '';
    if (!(await confirmImageModel(bytes, isHex, stableId, name))) return false;
    core.patch(stableId, {
      isUploadingFirmware: true,
      error: null,
      commandError: null,
      firmwareUploadProgress: { stage: 'Validating', current: 0, total: 1, message: tr('firmware.progress.openingBl') },
    });
    let handle = 0;
    try {
      handle = await hid.OpenSessionAsync(stableId);
    } catch (e) {
      core.patch(stableId, {
        isUploadingFirmware: false,
        firmwareUploadProgress: null,
        error: tr('firmware.op.openBlFailed', { msg: errorText(e) }),
      });
      return false;
    }
    core.patch(stableId, { bootloaderSessionHandle: handle, state: 'inBootloader' });
    const poll = pollProgress(
      () => callHidSync(hid, 'GetKivoV3FirmwareUploadProgress'),
      parseProgress,
      (p) => patchProgress(stableId, p),
      FIRMWARE_POLL_MS,
    );
    try {
      await callHid<unknown>(hid, 'UploadKivoV3FirmwareAsync', handle, toBase64(bytes), isHex);
      poll.stop();
      core.patch(stableId, {
        isUploadingFirmware: false,
        firmwareUploadProgress: {
          stage: 'Finishing',
          current: 1,
          total: 1,
          done: true,
          message: tr('firmware.progress.doneV2'),
        },
      });
      return true;
    } catch (e) {
      poll.stop();
      core.patch(stableId, {
        isUploadingFirmware: false,
        firmwareUploadProgress: null,
        error: tr('firmware.op.failed', { msg: errorText(e) }),
      });
      return false;
    } finally {
      await closeQuietly(hid, handle);
      core.patch(stableId, { bootloaderSessionHandle: 0, state: 'disconnected' });
      devices.refreshAt(RELIST_AFTER_FLASH_MS);
    }
  }

  /** A new bootloader through the running application; checked against the expected bootloader id first. */
  async function uploadBl(bytes: Uint8Array): Promise<boolean> {
    const id = core.activeStableId.value;
    const rec = id ? core.get(id) : undefined;
    const hid = runtime.hid;
    if (!id || !rec || !core.isConnectedRec(rec) || !hid) {
      if (id) core.patch(id, { commandError: tr('session.notConnected') });
      return false;
    }
    if (rec.isUploadingBl || !claim(`bl:${id}`)) return false;
    try {
      return await uploadBlClaimed(id, rec, hid, bytes);
    } finally {
      claimed.delete(`bl:${id}`);
    }
  }

  async function uploadBlClaimed(
    id: string,
    rec: DeviceSessionState,
    hid: HidExportsApi,
    bytes: Uint8Array,
  ): Promise<boolean> {
    const confirm = useConfirmStore();
    const model = rec.lastPing?.deviceName ?? BOOTLOADER_NAMES.get(expectedBlProductId(id) ?? 0) ?? '?';
    const check = checkBlModel(bytes, expectedBlProductId(id));
    if (check.kind === 'mismatch') {
      await confirm.confirm({
        title: tr('firmware.model.blockedTitle'),
        body: tr('firmware.model.blockedBody', {
          fw: check.blockName ?? tr('firmware.model.otherModel'),
          device: model,
        }),
        danger: true,
        confirmText: tr('firmware.model.gotIt'),
        cancelText: tr('firmware.model.gotIt'),
      });
      return false;
    }
    if (check.kind !== 'ok') {
      const ok = await confirm.confirm({
        title: tr('firmware.model.blConfirmTitle'),
        body: tr(check.kind === 'noBlock' ? 'firmware.model.blNoBlock' : 'firmware.model.blUnknown', { model }),
        danger: true,
      });
      if (!ok) return false;
    }
    core.patch(id, { isUploadingBl: true, blOtaProgress: { stage: 'Preparing', sent: 0, total: bytes.length } });
    const poll = pollProgress(
      () => callHidSync(hid, `Get${fam}BlOtaProgress`),
      parseBlProgress,
      (p) => core.get(id) && core.patch(id, { blOtaProgress: p }),
      BL_POLL_MS,
    );
    try {
      await callHid<unknown>(hid, `Upload${fam}BlAsync`, rec.sessionHandle, toBase64(bytes));
      poll.stop();
      core.patch(id, {
        isUploadingBl: false,
        blOtaProgress: { stage: 'Done', sent: bytes.length, total: bytes.length },
      });
      // The device restarts on its new bootloader: it is reconnected once it is back.
      await core.disconnect(id);
      void devices.reconnectAfterReenumeration(id);
      return true;
    } catch (e) {
      poll.stop();
      core.recordCommandError(id, tr('firmware.op.blFailed', { msg: errorText(e) }), errorText(e));
      core.patch(id, { isUploadingBl: false, blOtaProgress: null });
      return false;
    }
  }

  return { upgradeFirmware, uploadFirmwareInBlMode, uploadBl, rebootToBootloader };
}

/** A synchronous device-API function by name (progress reads pass the command queue). */
export function callHidSync(hid: HidExportsApi, name: string, ...args: unknown[]): unknown {
  const fn = (hid as unknown as Record<string, unknown>)[name];
  if (typeof fn !== 'function') throw new Error(`${name} is not available`);
  return (fn as (...a: unknown[]) => unknown)(...args);
}

/** The product whose bootloader has this id, for the views. */
export function bootloaderModelName(stableId: string): string | null {
  return BOOTLOADER_NAMES.get(productIdOf(stableId) ?? 0) ?? null;
}

/** What a model store backs up before a flash: the active device's working configuration and macros. */
export function activeBackupSource(
  core: SessionCore,
  workingConfig: () => unknown,
): () => { product: ProductKey; config: unknown; macros: unknown } | null {
  const devices = useDevicesStore();
  return () => {
    const id = core.activeStableId.value;
    const target = id ? devices.findByStableId(id)?.target : undefined;
    const config = workingConfig();
    if (!id || target?.kind !== 'product' || !config) return null;
    return { product: target.productKey, config, macros: core.get(id)?.macros ?? {} };
  };
}
