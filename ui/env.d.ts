/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
/** The project's version, from CMakeLists.txt at build time (vite.config.ts). */
declare const __VELTRIX_VERSION__: string;
