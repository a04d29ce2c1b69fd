import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router';

// Hash history: the page is served from the host's own scheme, where only
// the fragment may change without a reload.
export const routes: RouteRecordRaw[] = [{ path: '/', name: 'home', component: { render: () => null } }];

export function makeRouter() {
  return createRouter({ history: createWebHashHistory(), routes });
}
