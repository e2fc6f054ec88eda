import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The page's security policy allows scripts and styles from 'self' only and no data: URIs, so the
// build must leave nothing inline: no inlined assets, no module-preload polyfill in index.html.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
  },
});
