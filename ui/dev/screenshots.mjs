// Development only: screenshots of every screen against the fake bridge, in headless Chromium
// (Debian package chromium). Usage: node dev/screenshots.mjs [out-dir] [--dark]
// The screenshots of the real window come from the end-to-end harness; these are for looking at
// the layout while the UI is being built.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { createServer } from 'vite';

const args = process.argv.slice(2);
const dark = args.includes('--dark');
const outDir = resolve(args.find((a) => !a.startsWith('--')) ?? 'dev/shots');
mkdirSync(outDir, { recursive: true });

const SHOTS = [
  ['device', 'device', ''],
  ['device-lost', 'device', 'device-lost'],
  ['console', 'console', 'console'],
  ['telemetry', 'telemetry', ''],
  ['firmware', 'firmware', ''],
  ['firmware-confirm', 'firmware', 'firmware-confirm'],
  ['firmware-running', 'firmware', 'firmware-running'],
  ['firmware-failed', 'firmware', 'firmware-failed'],
  ['diagnostics', 'diagnostics', 'diagnostics'],
  ['app-update', 'app-update', 'app-update'],
  ['about', 'about', ''],
];
const SIZES = [
  [1120, 760],
  [900, 600],
];
// Virtual time each scene runs before the picture is taken.
const BUDGET_MS = { telemetry: 90_000, 'firmware-running': 2_600 };

const server = await createServer({ server: { port: 1421, strictPort: true }, logLevel: 'error' });
await server.listen();
try {
  for (const [name, hash, scene] of SHOTS) {
    for (const [width, height] of SIZES) {
      const file = `${outDir}/${name}-${width}x${height}${dark ? '-dark' : ''}.png`;
      const url = `http://localhost:1421/dev/preview.html?scene=${scene}#${hash}`;
      // Asynchronous: the dev server answers from this same process.
      await promisify(execFile)('chromium', [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--hide-scrollbars',
        ...(dark ? ['--force-dark-mode', '--blink-settings=preferredColorScheme=0'] : []),
        `--window-size=${width},${height}`,
        `--virtual-time-budget=${BUDGET_MS[name] ?? 5000}`,
        `--screenshot=${file}`,
        url,
      ], { timeout: 120_000 });
      console.log(file);
    }
  }
} finally {
  await server.close();
}
