import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { detectLocale } from '../i18n';
import { parseSettings, SETTINGS_KEY, useSettingsStore } from './settings';

describe('settings validation', () => {
  beforeEach(() => {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['ko-KR', 'en-US']);
  });
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['adcBridgePort', 70000, 47800],
    ['adcBridgePort', 8080.5, 47800],
    ['adcBridgePort', 0, 47800],
    ['adcBridgePort', '8080', 47800],
    ['adcBridgePort', 8080, 8080],
    ['adcBridgePort', 65535, 65535],
    ['gsiPort', -1, 13260],
    ['gsiPort', 3000, 3000],
    ['locale', 'fr', 'ko'],
    ['locale', 'ja', 'ja'],
    ['theme', 'sepia', 'auto'],
    ['theme', 'dark', 'dark'],
    ['closeAction', 'minimize', 'ask'],
    ['closeAction', 'tray', 'tray'],
    ['updateChannel', 'nightly', 'stable'],
    ['developerMode', 'yes', false],
    ['autoCheckUpdate', false, false],
  ])('stored %s = %j loads as %j', (key, stored, want) => {
    const s = parseSettings(JSON.stringify({ [key]: stored })) as unknown as Record<string, unknown>;
    expect(s[key]).toEqual(want);
  });

  it.each([null, '', 'not json', '[1,2]', '42', 'null'])('unreadable storage %j gives the defaults', (text) => {
    expect(parseSettings(text)).toEqual({
      locale: 'ko',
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
    });
  });

  it('keeps valid keys when others are broken', () => {
    const s = parseSettings(JSON.stringify({ gsiPort: 1234, adcBridgePort: 1e9, theme: 'light' }));
    expect([s.gsiPort, s.adcBridgePort, s.theme]).toEqual([1234, 47800, 'light']);
  });
});

describe('language detection', () => {
  it.each([
    [['zh-TW', 'en'], 'zh-CN'],
    [['fr-FR', 'ja-JP'], 'ja'],
    [['de', 'ko'], 'ko'],
    [['en-GB'], 'en'],
    [['fr', 'de'], 'en'],
    [[], 'en'],
  ])('%j → %s', (langs, want) => {
    expect(detectLocale(langs)).toBe(want);
  });
});

describe('settings store', () => {
  beforeEach(() => {
    localStorage.clear();
    setActivePinia(createPinia());
  });

  it('writes the whole object after each change and reads it back', () => {
    const s = useSettingsStore();
    s.closeAction = 'tray';
    s.gsiPort = 4000;
    const stored = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? '{}') as Record<string, unknown>;
    expect(stored).toMatchObject({ closeAction: 'tray', gsiPort: 4000, theme: 'auto', adcBridgePort: 47800 });
    setActivePinia(createPinia());
    expect(useSettingsStore().closeAction).toBe('tray');
  });

  it('works in memory when storage throws', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    const s = useSettingsStore();
    s.theme = 'dark';
    expect(s.theme).toBe('dark');
    vi.restoreAllMocks();
  });
});
