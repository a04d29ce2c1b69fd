// The picked firmware file of an upgrade screen: its bytes, the light checks and the user's
// acknowledgement of their warnings. A HEX file is converted by the device layer for the checks.
import { computed, ref, shallowRef } from 'vue';
import { checkFirmwareImage, type FirmwareCheckResult } from '../../firmware/image-check';
import { callHidSync } from '../../firmware/operations';
import { tr } from '../../i18n';
import { useDeviceRuntimeStore } from '../../stores/device-runtime';

export interface PickedImage {
  name: string;
  /** The file as picked: HEX text bytes or the binary. */
  bytes: Uint8Array;
  isHex: boolean;
  /** The binary the checks read (the HEX file converted). */
  binary: Uint8Array;
}

function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export const isHexName = (name: string) => /\.hex$/i.test(name);

export function useImageFile() {
  const runtime = useDeviceRuntimeStore();
  const image = shallowRef<PickedImage | null>(null);
  const check = shallowRef<FirmwareCheckResult | null>(null);
  /** A file that could not be read or converted. */
  const loadError = ref<string | null>(null);
  const acknowledged = ref(false);

  function clear(): void {
    image.value = null;
    check.value = null;
    loadError.value = null;
    acknowledged.value = false;
  }

  /** Takes a file's bytes; HEX is converted to the binary first. */
  function take(name: string, bytes: Uint8Array): void {
    clear();
    const isHex = isHexName(name);
    let binary = bytes;
    if (isHex) {
      const hid = runtime.hid;
      if (!runtime.isReady || !hid) {
        loadError.value = tr('firmware.check.runtimeNotLoaded');
        return;
      }
      try {
        binary = fromBase64(String(callHidSync(hid, 'ConvertHexToBin', new TextDecoder().decode(bytes))));
      } catch (e) {
        loadError.value = tr('firmware.check.hexFailed', { msg: e instanceof Error ? e.message : String(e) });
        return;
      }
    }
    image.value = { name, bytes, isHex, binary };
    check.value = checkFirmwareImage(binary);
  }

  async function takeFile(file: File): Promise<void> {
    try {
      take(file.name, new Uint8Array(await file.arrayBuffer()));
    } catch (e) {
      clear();
      loadError.value = tr('firmware.check.readFailed', { msg: e instanceof Error ? e.message : String(e) });
    }
  }

  /** The file input's change: takes the picked file and empties the input, so the same file can be picked again. */
  async function takeFromInput(e: Event): Promise<void> {
    const el = e.target as HTMLInputElement;
    const picked = el.files?.[0];
    if (picked) await takeFile(picked);
    el.value = '';
  }

  const hasErrors = computed(() => (check.value?.errors.length ?? 0) > 0 || loadError.value !== null);
  const hasWarnings = computed(() => (check.value?.warnings.length ?? 0) > 0);
  /** A file without errors whose warnings, if any, the user acknowledged. */
  const ready = computed(() => image.value !== null && !hasErrors.value && (!hasWarnings.value || acknowledged.value));
  const sizeKb = computed(() => (image.value ? (image.value.bytes.length / 1024).toFixed(1) : '0'));

  const acknowledge = (v: boolean) => {
    acknowledged.value = v;
  };

  return {
    image,
    check,
    loadError,
    acknowledged,
    acknowledge,
    hasErrors,
    hasWarnings,
    ready,
    sizeKb,
    take,
    takeFile,
    takeFromInput,
    clear,
  };
}

export type ImageFile = ReturnType<typeof useImageFile>;
