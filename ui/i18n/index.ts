import { createI18n } from 'vue-i18n';
import en from './locales/en';
import ja from './locales/ja';
import ko from './locales/ko';
import zhCN from './locales/zh-CN';

export const SUPPORTED_LOCALES = ['zh-CN', 'en', 'ja', 'ko'] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];

export const LOCALE_NAMES: Record<Locale, string> = {
  'zh-CN': '简体中文',
  en: 'English',
  ja: '日本語',
  ko: '한국어',
};

export function isLocale(v: unknown): v is Locale {
  return typeof v === 'string' && (SUPPORTED_LOCALES as readonly string[]).includes(v);
}

/** The first preferred browser language that we speak decides; English otherwise. */
export function detectLocale(languages: readonly string[] | undefined = browserLanguages()): Locale {
  for (const tag of languages ?? []) {
    const l = tag.toLowerCase();
    if (l.startsWith('zh')) return 'zh-CN';
    if (l.startsWith('ja')) return 'ja';
    if (l.startsWith('ko')) return 'ko';
    if (l.startsWith('en')) return 'en';
  }
  return 'en';
}

function browserLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages?.length) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

export function makeI18n(locale: Locale = 'zh-CN') {
  return createI18n({
    legacy: false,
    locale,
    // A key missing in one language shows the English text, never the key.
    fallbackLocale: 'en',
    messages: { 'zh-CN': zhCN, en, ja, ko },
    missingWarn: false,
    fallbackWarn: false,
  });
}

export type AppI18n = ReturnType<typeof makeI18n>;

// One instance for the whole page, so that stores and services outside components speak the same
// language as the views.
let instance: AppI18n | null = null;

export function appI18n(): AppI18n {
  instance ??= makeI18n();
  return instance;
}

export function setAppLocale(locale: Locale): void {
  appI18n().global.locale.value = locale;
  if (typeof document !== 'undefined') document.documentElement.lang = locale;
}

/** Translate outside components. */
export function tr(key: string, params?: Record<string, unknown>): string {
  return params ? appI18n().global.t(key, params) : appI18n().global.t(key);
}
