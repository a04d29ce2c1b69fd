// What the preferences and About views show about the application itself.
import { ref, type Ref } from 'vue';
import { bridgeChoice } from '../../bridge/select';

/** The release this page belongs to; the desktop host's own version wins where there is one. */
export const PAGE_VERSION: string = __VELTRIX_VERSION__;

/** The maker's website and contact address differ per deployment (set at build time). */
export const MAKER = {
  name: 'Halvik Studio',
  website: (import.meta.env.VITE_MAKER_WEBSITE as string | undefined) ?? 'https://halvik.studio',
  email: (import.meta.env.VITE_MAKER_EMAIL as string | undefined) ?? 'support@halvik.studio',
};

let version: Ref<string> | null = null;

/** The application's version: asked of the host once per page life. */
export function useAppVersion(): Ref<string> {
  if (version) return version;
  const v = ref(PAGE_VERSION);
  version = v;
  const ipc = bridgeChoice().ipc;
  if (ipc) {
    ipc.invoke<string>('app_version').then(
      (answer) => {
        if (typeof answer === 'string' && answer) v.value = answer;
      },
      () => undefined,
    );
  }
  return v;
}

/** Tests start each page afresh. */
export function forgetAppVersion(): void {
  version = null;
}
