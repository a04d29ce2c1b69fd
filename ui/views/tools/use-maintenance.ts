// Device maintenance commands the advanced and developer views share: reboot into the bootloader
// (the page follows the device there), firmware erase and the inject test.
import { watch } from 'vue';
import { useRouter } from 'vue-router';
import { productByKey, type ProductKey } from '../../services/products';
import { useDevicesStore } from '../../stores/devices';
import type { ModelStore } from '../../stores/model-store';
import { callHid } from '../../stores/device-tools';

/** The word the device API puts in each model family's operation names. */
const API_FAMILY: Record<ProductKey, 'KivoV3' | 'KivoV2' | 'KivoV2SeGen2'> = {
  v3: 'KivoV3',
  orlo: 'KivoV3',
  v2: 'KivoV2',
  'v2-se-gen2': 'KivoV2SeGen2',
};

/** How long the page waits for the bootloader to show up before it gives up following. */
export const FOLLOW_BOOTLOADER_MS = 15000;
const REFRESHES_MS = [800, 2000, 4000, 7000, 11000];
// Losing the device while it answers means the command ran.
const GONE = /disconnect|pipe|No such device|未打开/i;

export function useMaintenance(model: () => ProductKey, store: () => ModelStore) {
  const router = useRouter();
  const devices = useDevicesStore();

  /** Waits for the model's bootloader to be listed and opens its view. */
  function followToBootloader(serial: string | undefined): void {
    const blPid = productByKey(model()).bootloaderProductId;
    const stop = watch(
      () =>
        devices.uniqueDevices.find(
          (d) => d.target.kind === 'bl' && d.raw.productId === blPid && (!serial || d.raw.serialNumber === serial),
        ),
      (bl) => {
        if (!bl) return;
        stop();
        clearTimeout(limit);
        void router.push({ name: 'v3-bl', params: { stableId: bl.raw.stableId } });
      },
      { immediate: true },
    );
    const limit = setTimeout(stop, FOLLOW_BOOTLOADER_MS);
    devices.refreshAt(REFRESHES_MS);
  }

  async function rebootToBootloader(): Promise<boolean> {
    const s = store();
    const id = s.activeStableId;
    if (!id) return false;
    const fam = API_FAMILY[model()];
    const blPid = productByKey(model()).bootloaderProductId;
    const fw = s.activeSession?.lastPing?.firmwareVersion ?? '';
    const serial = devices.findByStableId(id)?.raw.serialNumber;
    const out = await s.runCommand(id, 'RebootToBootloader', 'session.notConnected', (hid, h) =>
      fam === 'KivoV3'
        ? callHid<string>(hid, `Reboot${fam}ToBootloaderAsync`, h, fw, blPid)
        : callHid<string>(hid, `Reboot${fam}ToBootloaderAsync`, h, blPid),
    );
    if (!out.ok && !GONE.test(out.error)) return false;
    s.clearCommandError(id);
    await s.disconnect(id);
    followToBootloader(serial);
    return true;
  }

  async function eraseFirmware(): Promise<boolean> {
    const s = store();
    const id = s.activeStableId;
    if (!id) return false;
    const fam = API_FAMILY[model()];
    const serial = devices.findByStableId(id)?.raw.serialNumber;
    const out = await s.runCommand(id, 'EraseFirmware', 'session.notConnected', (hid, h) =>
      callHid<unknown>(hid, `Erase${fam}FirmwareAsync`, h),
    );
    if (!out.ok && !GONE.test(out.error)) return false;
    s.clearCommandError(id);
    await s.disconnect(id);
    followToBootloader(serial);
    return true;
  }

  /** "A" down, then all keys up, through the inject interface. */
  async function injectA(): Promise<void> {
    const down = new Uint8Array(23);
    down[2 + (4 >> 3)] = 1 << (4 & 7);
    await store().injectReport(1, down);
    await store().injectReport(1, new Uint8Array(23));
  }

  return { rebootToBootloader, eraseFirmware, injectA };
}
