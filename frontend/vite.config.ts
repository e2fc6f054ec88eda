import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// French dates are checked in the time zone of the people Trelm is written for; set before any
// test worker starts, so that every Date in them sees it.
process.env.TZ = 'Europe/Paris';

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
    rollupOptions: {
      output: {
        // The font keeps the short name the page's file list gives it, whatever the package calls it.
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.startsWith('bricolage-grotesque-latin'))
            ? 'assets/bricolage-grotesque-latin-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['src/test/setup.ts'],
    // Whole pages render the real shelf: on a loaded two-core machine one test can take seconds.
    testTimeout: 20_000,
  },
});
