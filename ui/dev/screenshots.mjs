// Development only: screenshots of every screen against the fake bridge, in headless Chromium
// (Debian package chromium) driven by puppeteer-core.
//   node dev/screenshots.mjs [out-dir] [--dark]
// The screenshots of the real window come from the end-to-end harness; these are for looking at
// the layout while the UI is being built.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import puppeteer from 'puppeteer-core';
import { createServer } from 'vite';

const args = process.argv.slice(2);
const dark = args.includes('--dark');
const outDir = resolve(args.find((a) => !a.startsWith('--')) ?? 'dev/shots');
mkdirSync(outDir, { recursive: true });

// [file name, screen, scene of dev/preview.ts]
const SHOTS = [
  ['device', 'device', ''],
  ['device-lost', 'device', 'device-lost'],
  ['console', 'console', 'console'],
  ['telemetry', 'telemetry', 'telemetry'],
  ['firmware', 'firmware', ''],
  ['firmware-confirm', 'firmware', 'firmware-confirm'],
  ['firmware-running', 'firmware', 'firmware-running'],
  ['firmware-done', 'firmware', 'firmware-done'],
  ['firmware-failed', 'firmware', 'firmware-failed'],
  ['firmware-failed-update-mode', 'firmware', 'firmware-failed-update-mode'],
  ['diagnostics', 'diagnostics', 'diagnostics'],
  ['app-update', 'app-update', 'app-update'],
  ['about', 'about', ''],
];
const SIZES = [
  [1120, 760],
  [900, 600],
];

const server = await createServer({ server: { port: 1421, strictPort: true }, logLevel: 'error' });
await server.listen();
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--hide-scrollbars'],
});
try {
  for (const [name, screen, scene] of SHOTS) {
    for (const [width, height] of SIZES) {
      const page = await browser.newPage();
      page.on('pageerror', (error) => console.error(`${name}: ${error.message}`));
      await page.setViewport({ width, height });
      await page.emulateMediaFeatures([
        { name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' },
      ]);
      await page.goto(`http://localhost:1421/dev/preview.html?scene=${scene}#${screen}`);
      await page.waitForFunction('window.__sceneDone === true', { timeout: 60_000 });
      const file = `${outDir}/${name}-${width}x${height}${dark ? '-dark' : ''}.png`;
      await page.screenshot({ path: file });
      await page.close();
      console.log(file);
    }
  }
} finally {
  await browser.close();
  await server.close();
}
