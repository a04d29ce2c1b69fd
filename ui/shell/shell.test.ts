import { mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { createMemoryHistory, createRouter } from 'vue-router';
import App from './App.vue';
import { makeI18n } from '../i18n';
import { routes } from './router';

async function mountShell(locale: 'zh-CN' | 'en' | 'ja' | 'ko') {
  const router = createRouter({ history: createMemoryHistory(), routes });
  await router.push('/');
  return mount(App, { global: { plugins: [createPinia(), router, makeI18n(locale)] } });
}

describe('shell', () => {
  it.each(['zh-CN', 'en', 'ja', 'ko'] as const)('renders the brand in %s', async (locale) => {
    const wrapper = await mountShell(locale);
    expect(wrapper.get('.brand').text()).toBe('Veltrix');
  });

  it('falls back to English for a key a language lacks', () => {
    const i18n = makeI18n('ja');
    i18n.global.mergeLocaleMessage('en', { probe: 'English text' });
    expect(i18n.global.t('probe')).toBe('English text');
  });
});
