import { resolve } from 'node:path';
import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [vue()],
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
