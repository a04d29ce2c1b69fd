// The legacy upgrade: a device on the old protocol (its old application, or a legacy bootloader)
// is brought to the new firmware. Every check runs before anything is erased; the device layer and
// the device list are passed in, so the flow runs against fakes in tests.
import type { HidDeviceRecord } from '../bridge/types';
import {
  LEGACY_APPS,
  LEGACY_SHARED_BL_PID,
  LEGACY_TO_PRODUCT,
  LEGACY_V2_BL_PID,
  hexPid,
  productByKey,
  type LegacyKey,
  type ProductKey,
} from '../services/products';
import { checkFirmwareImage, checkImageModel, type ModelCheck } from './image-check';
import { modelCheckContent } from './operations';

/** How long the flow waits for the bootloader to appear, in its loop and in its message alike. */
export const LEGACY_BL_WAIT_MS = 15000;
export const LEGACY_BL_POLL_MS = 500;
/** The erase command resets the device; its answer is not waited for longer than this. */
export const LEGACY_ERASE_WAIT_MS = 3000;
/** After the upload the list is read at once and at these times, until the new firmware shows. */
export const LEGACY_RELIST_MS = [0, 700, 1500, 3000, 5000];

export type LegacyStage = 'enter' | 'wait' | 'upload' | 'reboot' | 'done';

/** The legacy application id the serial number of a shared legacy bootloader ends with, if any. */
function legacyOfSerial(serial: string): LegacyKey | null {
  const tail = serial.slice(-4);
  if (!/^[0-9a-fA-F]{4}$/.test(tail)) return null;
  return LEGACY_APPS.get(parseInt(tail, 16))?.key ?? null;
}

/**
 * The bootloader device to write for `product`: the old V2 bootloader at once for the V2; else a
 * shared legacy bootloader whose serial names this product; else the only one listed, provided its
 * serial names no other model (an Orlo's bootloader must never receive V3 firmware).
 */
export function pickLegacyBootloader(list: readonly HidDeviceRecord[], product: LegacyKey): HidDeviceRecord | null {
  if (product === 'kivo-v2') {
    const old = list.find((d) => d.productId === LEGACY_V2_BL_PID);
    if (old) return old;
  }
  const shared = list.filter((d) => d.productId === LEGACY_SHARED_BL_PID);
  const named = shared.find((d) => legacyOfSerial(d.serialNumber) === product);
  if (named) return named;
  const only = shared.length === 1 ? shared[0] : undefined;
  if (only) {
    const names = legacyOfSerial(only.serialNumber);
    if (names === null || names === product) return only;
  }
  return null;
}

/** The listed legacy bootloaders for the time-out message: "0xFA00 (SN)", or null for none. */
export function describeLegacyCandidates(list: readonly HidDeviceRecord[]): string | null {
  const found = list.filter((d) => d.productId === LEGACY_SHARED_BL_PID || d.productId === LEGACY_V2_BL_PID);
  if (!found.length) return null;
  return found.map((d) => `0x${hexPid(d.productId)} (${d.serialNumber || 'no-sn'})`).join(', ');
}

/** The model check of a legacy upgrade: the image must be for the product the device is. */
export function checkLegacyImage(bytes: Uint8Array, isHex: boolean, product: LegacyKey): ModelCheck {
  const descriptor = productByKey(LEGACY_TO_PRODUCT[product]);
  const content = modelCheckContent(bytes, isHex);
  // The V2 SE has two application ids; the one the block names decides which.
  const outcomes = descriptor.productIds.map((pid) => checkImageModel(content, pid, descriptor.displayName));
  return outcomes.find((o) => o.kind === 'ok') ?? outcomes[0] ?? { kind: 'ok' };
}

/** The erase operation of each legacy product's application. */
export const LEGACY_ERASE_OP: Record<LegacyKey, string> = {
  'kivo-v3': 'EraseKivoV3FirmwareAsync',
  orlo: 'EraseKivoV3FirmwareAsync',
  'kivo-v2-se-gen2': 'EraseKivoV2SeGen2FirmwareAsync',
  'kivo-v2': 'EraseKivoV2FirmwareAsync',
};

export interface LegacyDeps {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  listDevices(): Promise<HidDeviceRecord[]>;
  sleep(ms: number, signal: AbortSignal): Promise<void>;
  now(): number;
  onStage(stage: LegacyStage, percent: number): void;
  /** Base64 of the file. */
  encode(bytes: Uint8Array): string;
}

export class LegacyError extends Error {
  constructor(
    readonly key: string,
    readonly params: Record<string, string | number> = {},
  ) {
    super(key);
  }
}

export interface LegacyRun {
  mode: 'app' | 'bl';
  product: LegacyKey | string;
  stableId: string;
  bytes: Uint8Array;
  isHex: boolean;
  /** The binary the light checks read (a HEX file converted). */
  binary: Uint8Array;
  /** The user acknowledged the image's warnings. */
  warningsAccepted: boolean;
  /** The user chose to flash although the model name was not found in the image. */
  nameMissingAccepted: boolean;
  signal: AbortSignal;
}

/** Every check of the file, before anything reaches the device; throws what stops the upgrade. */
export function checkLegacyRun(run: LegacyRun): void {
  const product = run.product as LegacyKey;
  if (!(product in LEGACY_ERASE_OP)) throw new LegacyError('firmware.legacy.unknownProduct', { p: run.product });
  const light = checkFirmwareImage(run.binary);
  const error = light.errors[0];
  if (error) throw new LegacyError(error.key, error.params);
  if (light.warnings.length && !run.warningsAccepted) throw new LegacyError('firmware.legacy.needAck');
  const model = checkLegacyImage(run.bytes, run.isHex, product);
  if (model.kind === 'mismatch')
    throw new LegacyError('firmware.legacy.wrongModel', {
      fw: model.blockName ?? `0x${hexPid(model.blockProductId)}`,
      device: productByKey(LEGACY_TO_PRODUCT[product]).displayName,
    });
  if (model.kind === 'nameMissing' && !run.nameMissingAccepted) throw new LegacyError('firmware.legacy.needAck');
}

function aborted(signal: AbortSignal): void {
  if (signal.aborted) throw new LegacyError('firmware.legacy.cancelled');
}

/** Checks, then runs the upgrade; resolves with the product device that came back. */
export async function runLegacyUpgrade(run: LegacyRun, deps: LegacyDeps): Promise<HidDeviceRecord> {
  checkLegacyRun(run);
  const product = run.product as LegacyKey;
  const target: ProductKey = LEGACY_TO_PRODUCT[product];
  let blStableId = run.stableId;
  let blPid = 0;

  if (run.mode === 'app') {
    deps.onStage('enter', 0);
    const h = Number(await deps.call('OpenSessionAsync', run.stableId));
    // The device resets instead of answering: an error or silence is the expected outcome.
    await Promise.race([
      deps.call(LEGACY_ERASE_OP[product], h).catch(() => undefined),
      deps.sleep(LEGACY_ERASE_WAIT_MS, run.signal).catch(() => undefined),
    ]);
    await deps.call('CloseSessionAsync', h).catch(() => undefined);
    aborted(run.signal);

    deps.onStage('wait', 0);
    const deadline = deps.now() + LEGACY_BL_WAIT_MS;
    let found: HidDeviceRecord | null = null;
    let last: HidDeviceRecord[] = [];
    for (;;) {
      last = await deps.listDevices();
      found = pickLegacyBootloader(last, product);
      if (found || deps.now() >= deadline) break;
      await deps.sleep(LEGACY_BL_POLL_MS, run.signal);
      aborted(run.signal);
    }
    if (!found) {
      throw new LegacyError('firmware.legacy.waitTimeout', {
        s: LEGACY_BL_WAIT_MS / 1000,
        listed: describeLegacyCandidates(last) ?? '',
      });
    }
    blStableId = found.stableId;
    blPid = found.productId;
  } else {
    const listed = (await deps.listDevices()).find((d) => d.stableId === run.stableId);
    blPid = listed?.productId ?? 0;
  }

  aborted(run.signal);
  deps.onStage('upload', 0);
  const h = Number(await deps.call('OpenSessionAsync', blStableId));
  try {
    const op = blPid === LEGACY_V2_BL_PID ? 'UploadKivoV2IapFirmwareAsync' : 'UploadLegacyIapFirmwareAsync';
    await deps.call(op, h, deps.encode(run.bytes), run.isHex);
  } finally {
    await deps.call('CloseSessionAsync', h).catch(() => undefined);
  }

  deps.onStage('reboot', 100);
  const wanted = productByKey(target).productIds;
  let waited = 0;
  for (const at of LEGACY_RELIST_MS) {
    await deps.sleep(at - waited, run.signal);
    waited = at;
    aborted(run.signal);
    const back = (await deps.listDevices()).find((d) => wanted.includes(d.productId));
    if (back) {
      deps.onStage('done', 100);
      return back;
    }
  }
  throw new LegacyError('firmware.legacy.rebootTimeout');
}
