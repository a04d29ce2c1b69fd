// The account texts join the page's one i18n instance when a component of this folder loads.
import { appI18n } from '../i18n';
import en from '../i18n/locales/account/en';
import ja from '../i18n/locales/account/ja';
import ko from '../i18n/locales/account/ko';
import zhCN from '../i18n/locales/account/zh-CN';

const texts = { 'zh-CN': zhCN, en, ja, ko } as const;
for (const [locale, messages] of Object.entries(texts)) appI18n().global.mergeLocaleMessage(locale, messages);

/** The text for a failed sign-in. */
export function loginErrorKey(message: string): string {
  return message === 'login_timeout' ? 'account.timeout' : 'account.failed';
}
