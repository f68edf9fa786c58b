import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The build values the page needs come from the environment (CMake passes its cache entries);
// a standalone `npm run build` or `npm run dev` gets the same placeholders as an unconfigured build.
const buildValues: Record<string, string> = {
  QM_FONT_STYLE_ORIGIN: process.env.QM_FONT_STYLE_ORIGIN || 'https://fonts.quillmere.invalid',
  QM_FONT_FILE_ORIGIN: process.env.QM_FONT_FILE_ORIGIN || 'https://fontfiles.quillmere.invalid',
};

// Addresses the page links to, read as import.meta.env.NAME.
const linkValues: Record<string, string> = {
  QM_APPLE_TERMS_URL: process.env.QM_APPLE_TERMS_URL || 'https://www.apple.com/legal/sla/',
  QM_ITUNES_URL: process.env.QM_ITUNES_URL || 'https://www.apple.com/itunes/',
};

function buildValuesInHtml(): Plugin {
  return {
    name: 'qm-build-values',
    transformIndexHtml(html) {
      return html.replace(/%(QM_[A-Z_]+)%/g, (whole, name: string) => buildValues[name] ?? whole);
    },
  };
}

export default defineConfig({
  plugins: [react(), buildValuesInHtml()],
  define: Object.fromEntries(
    Object.entries(linkValues).map(([name, value]) => [`import.meta.env.${name}`, JSON.stringify(value)]),
  ),
  build: {
    // Each build tree keeps its own output, so a test and a release build never share one.
    outDir: process.env.QM_FRONTEND_OUT_DIR || 'dist',
    emptyOutDir: true,
    // Everything in one module: the policy carries one hash for it, and the embed tool refuses more.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: { output: { codeSplitting: false } },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    setupFiles: ['test/setup.ts'],
    // A budget, not a wait: on a loaded machine a whole page takes seconds to render in jsdom, and a
    // test that waits on state should fail for a state that never comes, not for a slow one.
    testTimeout: 30_000,
    // Vitest keeps a core for its main thread, which does little here: on two cores that left one
    // worker and doubled the run.
    maxWorkers: '100%',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'test/**/*.test.ts', 'test/**/*.test.tsx'],
  },
});
