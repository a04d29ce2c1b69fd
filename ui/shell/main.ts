import { createPinia } from 'pinia';
import { createApp } from 'vue';
import App from './App.vue';
import { makeI18n } from './i18n';
import { makeRouter } from './router';

createApp(App).use(createPinia()).use(makeRouter()).use(makeI18n()).mount('#app');
