import { createI18n } from 'vue-i18n';
import en from './locales/en';
import ja from './locales/ja';
import ko from './locales/ko';
import zhCN from './locales/zh-CN';

export const SUPPORTED_LOCALES = ['zh-CN', 'en', 'ja', 'ko'] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];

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
