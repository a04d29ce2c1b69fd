// The application's own updates: the release check, the desktop install, the browser reload.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import type { UpdateProgress } from '../../src/host/ipc';
import { hostIpc } from '../../src/host/ipc';
import { useSettingsStore } from '../../stores/settings';
import { supportGet } from '../cloud';
import { deployment, isWebUrl, resolveAgainst } from '../deployment';
import { openExternal } from '../opener';
import {
  chooseAsset,
  compareRelease,
  detectPlatform,
  stripV,
  type PackageKind,
  type Release,
  type ReleaseEntry,
} from '../release';
import { bodyJson, isOk } from '../web-client';

export const APP_NAME = 'Veltrix';
/** What the update check compares against: the project's version, like the host's. */
export const CURRENT_VERSION: string = __VELTRIX_VERSION__;
const SKIP_KEY = 'veltrix:update:skip';

export type CheckState = 'idle' | 'checking' | 'available' | 'upToDate' | 'failed';
export type InstallState = 'idle' | 'downloading' | 'launching' | 'failed';

const userAgent = () => (typeof navigator !== 'undefined' ? navigator.userAgent : '');

function readSkip(): string | null {
  try {
    return localStorage.getItem(SKIP_KEY);
  } catch {
    return null;
  }
}

export const useUpdateStore = defineStore('update', () => {
  const checkState = ref<CheckState>('idle');
  const lastError = ref<string | null>(null);
  const release = ref<Release | null>(null);
  const selectedAsset = ref<ReleaseEntry | null>(null);
  const platform = ref(
    detectPlatform(!!hostIpc(), userAgent(), typeof navigator !== 'undefined' ? navigator.platform : ''),
  );
  const installState = ref<InstallState>('idle');
  const downloadProgress = ref<UpdateProgress>({ downloaded: 0, total: 0 });
  const installError = ref<string | null>(null);
  const currentVersion = ref(CURRENT_VERSION);
  const skippedVersion = ref<string | null>(readSkip());
  /** The package type this installation came from, when the host tells. */
  const packageKind = ref<PackageKind>(null);

  const newVersion = computed(() => (release.value ? stripV(release.value.version) : null));
  const isUpdateAvailable = computed(() => checkState.value === 'available' && !!release.value);
  const downloadPercent = computed(() => {
    const { downloaded, total } = downloadProgress.value;
    return total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : null;
  });
  const isInstalling = computed(() => installState.value === 'downloading' || installState.value === 'launching');
  const isSkipped = computed(() => !!newVersion.value && newVersion.value === skippedVersion.value);

  let checkFlight: Promise<void> | null = null;

  async function doCheck() {
    checkState.value = 'checking';
    lastError.value = null;
    try {
      const channel = useSettingsStore().updateChannel;
      const kind = (await deployment()).packageKind;
      if (kind === 'deb' || kind === 'rpm' || kind === 'appimage') packageKind.value = kind;
      const res = await supportGet(
        `/api/downloads/apps/${APP_NAME}/latest-version?channel=${encodeURIComponent(channel)}`,
      );
      if (!isOk(res.status)) throw new Error(`HTTP ${res.status}`);
      const manifest = bodyJson<{ release?: Release }>(res);
      const r = manifest?.release;
      // Only a newer release is an update; an older one on the server is no reason to go back.
      if (
        !r ||
        typeof r.version !== 'string' ||
        !r.version.trim() ||
        compareRelease(r.version, currentVersion.value) <= 0
      ) {
        release.value = null;
        selectedAsset.value = null;
        checkState.value = 'upToDate';
        return;
      }
      release.value = r;
      selectedAsset.value = chooseAsset(r.entries, platform.value, userAgent(), packageKind.value);
      checkState.value = 'available';
    } catch (e) {
      lastError.value = e instanceof Error ? e.message : String(e);
      checkState.value = 'failed';
    }
  }

  function checkForUpdate(): Promise<void> {
    if (!checkFlight) checkFlight = doCheck().finally(() => (checkFlight = null));
    return checkFlight;
  }

  async function openDownloadPage(): Promise<void> {
    const d = await deployment();
    await openExternal(resolveAgainst(d.supportBase, '/downloads/'));
  }

  let installChannel: { close(): void } | null = null;

  async function installDesktopUpdate(): Promise<void> {
    const host = hostIpc();
    const asset = selectedAsset.value;
    if (!host || !asset?.downloadUrl) return openDownloadPage();
    const d = await deployment();
    const url = resolveAgainst(d.supportBase, asset.downloadUrl);
    if (!isWebUrl(url)) return openDownloadPage();
    installState.value = 'downloading';
    installError.value = null;
    downloadProgress.value = { downloaded: 0, total: 0 };
    const channel = host.channel<UpdateProgress>((m) => {
      downloadProgress.value = { downloaded: m.downloaded, total: m.total };
    });
    installChannel = channel;
    try {
      await host.invoke('install_update', { url, sha256: asset.checksumSha256 ?? '', onProgress: channel.id });
      installState.value = 'launching';
    } catch (e) {
      installError.value = e instanceof Error ? e.message : String(e);
      installState.value = 'failed';
    } finally {
      channel.close();
      installChannel = null;
    }
  }

  /** Stops a running download; the host ends it at its next chunk. */
  async function cancelInstall(): Promise<void> {
    const host = hostIpc();
    if (!host || installState.value !== 'downloading' || !installChannel) return;
    await host.invoke('install_update_cancel', {}).catch(() => undefined);
  }

  function skipVersion(): void {
    if (!newVersion.value) return;
    skippedVersion.value = newVersion.value;
    try {
      localStorage.setItem(SKIP_KEY, newVersion.value);
    } catch {
      // Remembered for this page life only.
    }
  }

  async function applyWebUpdate(): Promise<void> {
    try {
      if (typeof caches !== 'undefined') for (const k of await caches.keys()) await caches.delete(k);
      const regs = (await navigator.serviceWorker?.getRegistrations()) ?? [];
      for (const r of regs) await r.unregister();
    } catch {
      // The reload below fetches afresh anyway.
    }
    const url = new URL(location.href);
    url.searchParams.set('v', newVersion.value ?? String(Date.now()));
    location.replace(url.toString());
  }

  function tryAutoCheckOnStartup(delayMs = 3000): void {
    if (!useSettingsStore().autoCheckUpdate) return;
    setTimeout(() => void checkForUpdate(), delayMs);
  }

  function reset(): void {
    checkState.value = 'idle';
    lastError.value = null;
    release.value = null;
    selectedAsset.value = null;
    installState.value = 'idle';
    installError.value = null;
    downloadProgress.value = { downloaded: 0, total: 0 };
  }

  return {
    checkState,
    lastError,
    release,
    selectedAsset,
    platform,
    installState,
    downloadProgress,
    installError,
    currentVersion,
    skippedVersion,
    packageKind,
    newVersion,
    isUpdateAvailable,
    downloadPercent,
    isInstalling,
    isSkipped,
    checkForUpdate,
    installDesktopUpdate,
    cancelInstall,
    skipVersion,
    openDownloadPage,
    applyWebUpdate,
    tryAutoCheckOnStartup,
    reset,
  };
});
