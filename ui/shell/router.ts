import type { Component } from 'vue';
import { createRouter, createWebHashHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router';
import { PRODUCTS, type ProductDescriptor, type ProductKey } from '../services/products';
import HomeView from '../views/HomeView.vue';
import ModelLayout from '../views/model/ModelLayout.vue';
import PendingView from '../views/PendingView';
import KeymapView from '../views/config/KeymapView.vue';
import PerformanceView from '../views/config/PerformanceView.vue';
import CalibrationView from '../views/tools/CalibrationView.vue';
import MonitorView from '../views/tools/MonitorView.vue';
import MacrosView from '../views/tools/MacrosView.vue';
import AdvancedView from '../views/tools/AdvancedView.vue';
import DeveloperView from '../views/tools/DeveloperView.vue';
import PcMacrosView from '../views/tools/PcMacrosView.vue';
import ScreenView from '../screen/view/ScreenView.vue';
import BootloaderView from '../views/firmware/BootloaderView.vue';
import LegacyUpgradeView from '../views/firmware/LegacyUpgradeView.vue';
import AboutView from '../views/settings/AboutView.vue';
import SettingsView from '../views/settings/SettingsView.vue';

const SUB_VIEWS: Record<string, Component> = {
  performance: PerformanceView,
  keymap: KeymapView,
  calibration: CalibrationView,
  monitor: MonitorView,
  macros: MacrosView,
  advanced: AdvancedView,
  developer: DeveloperView,
  'pc-macros': PcMacrosView,
  screen: ScreenView,
};

function modelRoute({ productKey: model, subRoutes }: ProductDescriptor): RouteRecordRaw {
  return {
    path: `/${model}/:stableId`,
    component: ModelLayout,
    props: { model },
    children: [
      { path: '', redirect: (to) => ({ name: `${model}-performance`, params: to.params }) },
      ...subRoutes.map((sub) => ({ path: sub, name: `${model}-${sub}`, component: SUB_VIEWS[sub] ?? PendingView })),
    ],
  };
}

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: HomeView },
  { path: '/settings', name: 'settings', component: SettingsView },
  { path: '/about', name: 'about', component: AboutView },
  { path: '/legacy-upgrade/:stableId', name: 'legacy-upgrade', component: LegacyUpgradeView },
  { path: '/bl/:stableId', name: 'v3-bl', component: BootloaderView },
  ...PRODUCTS.map(modelRoute),
  { path: '/:rest(.*)*', redirect: '/' },
];

// Hash history: the page is served from the host's own scheme, where only
// the fragment may change without a reload.
export function makeRouter(history: RouterHistory = createWebHashHistory()) {
  return createRouter({ history, routes });
}

// Longer keys first, so that "v2-se-gen2-keymap" is not taken for a "v2" route.
const KEYS_LONGEST_FIRST = PRODUCTS.map((p) => p.productKey).sort((a, b) => b.length - a.length);

/** The model of a route name ("orlo-keymap" → "orlo"); the longer prefix wins. */
export function modelOfRouteName(name: unknown): ProductKey | null {
  if (typeof name !== 'string') return null;
  for (const key of KEYS_LONGEST_FIRST) {
    if (name.startsWith(`${key}-`) && name !== 'v3-bl') return key;
  }
  return null;
}
