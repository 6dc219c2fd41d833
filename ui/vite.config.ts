import { defineConfig } from 'vitest/config';

export default defineConfig({
  // The app serves the built files through its own URI scheme, so asset paths stay relative.
  base: './',
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022' },
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
  },
});
