import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { detectLocale, isLocale, type Locale } from '../i18n';

export const SETTINGS_KEY = 'veltrix:settings:v1';

export type Theme = 'light' | 'dark' | 'auto';
export type UpdateChannel = 'stable' | 'beta';
export type CloseAction = 'tray' | 'exit' | 'ask';

export interface Settings {
  locale: Locale;
  theme: Theme;
  developerMode: boolean;
  updateChannel: UpdateChannel;
  autoCheckUpdate: boolean;
  adcBridgeEnabled: boolean;
  adcBridgePort: number;
  gsiPort: number;
  showAdvancedOptions: boolean;
  launchOnBoot: boolean;
  closeAction: CloseAction;
}

export function defaultSettings(): Settings {
  return {
    locale: detectLocale(),
    theme: 'auto',
    developerMode: false,
    updateChannel: 'stable',
    autoCheckUpdate: true,
    adcBridgeEnabled: false,
    adcBridgePort: 47800,
    gsiPort: 13260,
    showAdvancedOptions: false,
    launchOnBoot: false,
    closeAction: 'ask',
  };
}

const oneOf =
  <T extends string>(...allowed: T[]) =>
  (v: unknown): v is T =>
    typeof v === 'string' && (allowed as string[]).includes(v);
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isPort = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 65535;

const VALIDATORS: { [K in keyof Settings]: (v: unknown) => v is Settings[K] } = {
  locale: isLocale,
  theme: oneOf('light', 'dark', 'auto'),
  developerMode: isBool,
  updateChannel: oneOf('stable', 'beta'),
  autoCheckUpdate: isBool,
  adcBridgeEnabled: isBool,
  adcBridgePort: isPort,
  gsiPort: isPort,
  showAdvancedOptions: isBool,
  launchOnBoot: isBool,
  closeAction: oneOf('tray', 'exit', 'ask'),
};

/** Stored values that fail their check are replaced by the default, one key at a time. */
export function parseSettings(text: string | null): Settings {
  const result = defaultSettings();
  if (!text) return result;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return result;
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return result;
  const obj = stored as Record<string, unknown>;
  const target = result as unknown as Record<string, unknown>;
  for (const key of Object.keys(VALIDATORS) as (keyof Settings)[]) {
    const v = obj[key];
    if (VALIDATORS[key](v)) target[key] = v;
  }
  return result;
}

function readStorage(): string | null {
  try {
    return localStorage.getItem(SETTINGS_KEY);
  } catch {
    return null;
  }
}

function writeStorage(value: Settings): void {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(value));
  } catch {
    // Private mode or a full quota: the settings live in memory for this session.
  }
}

export const useSettingsStore = defineStore('settings', () => {
  const initial = parseSettings(readStorage());
  const locale = ref<Locale>(initial.locale);
  const theme = ref<Theme>(initial.theme);
  const developerMode = ref(initial.developerMode);
  const updateChannel = ref<UpdateChannel>(initial.updateChannel);
  const autoCheckUpdate = ref(initial.autoCheckUpdate);
  const adcBridgeEnabled = ref(initial.adcBridgeEnabled);
  const adcBridgePort = ref(initial.adcBridgePort);
  const gsiPort = ref(initial.gsiPort);
  const showAdvancedOptions = ref(initial.showAdvancedOptions);
  const launchOnBoot = ref(initial.launchOnBoot);
  const closeAction = ref<CloseAction>(initial.closeAction);

  function snapshot(): Settings {
    return {
      locale: locale.value,
      theme: theme.value,
      developerMode: developerMode.value,
      updateChannel: updateChannel.value,
      autoCheckUpdate: autoCheckUpdate.value,
      adcBridgeEnabled: adcBridgeEnabled.value,
      adcBridgePort: adcBridgePort.value,
      gsiPort: gsiPort.value,
      showAdvancedOptions: showAdvancedOptions.value,
      launchOnBoot: launchOnBoot.value,
      closeAction: closeAction.value,
    };
  }

  // Written whole after every change; a value that fails validation is not accepted from code either.
  watch(snapshot, (next) => writeStorage(parseSettings(JSON.stringify(next))), { flush: 'sync' });

  return {
    locale,
    theme,
    developerMode,
    updateChannel,
    autoCheckUpdate,
    adcBridgeEnabled,
    adcBridgePort,
    gsiPort,
    showAdvancedOptions,
    launchOnBoot,
    closeAction,
    snapshot,
  };
});
