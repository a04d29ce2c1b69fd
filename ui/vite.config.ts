import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vitest/config';

// The one version constant of the project, also the page's (About view, update comparison).
const projectVersion = /project\(veltrix VERSION (\d+\.\d+\.\d+)/.exec(
  readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8'),
)?.[1];
if (!projectVersion) throw new Error('no project(veltrix VERSION x.y.z) in ../CMakeLists.txt');

export default defineConfig({
  plugins: [vue()],
  define: { __VELTRIX_VERSION__: JSON.stringify(projectVersion) },
  // The host serves the bundle from its own scheme; relative URLs keep it portable.
  base: './',
  resolve: {
    alias: {
      '@device-module': process.env.VELTRIX_DEVICE_MODULE_DIR
        ? resolve(process.env.VELTRIX_DEVICE_MODULE_DIR)
        : fileURLToPath(new URL('../build/wasm/device/wasm', import.meta.url)),
      '@': fileURLToPath(new URL('.', import.meta.url)),
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK 2.40+ runs ES2022 natively.
    target: 'es2022',
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'dist/**'],
  },
});
