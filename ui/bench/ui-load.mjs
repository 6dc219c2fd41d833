// Benchmark (not a test): the console under 1,000 board lines a second plus two telemetry samples
// a second, in headless Chromium against the fake bridge. Prints the lines delivered, frames drawn,
// the longest gap between frames and the JS heap (after a forced GC) early and at the end; a heap
// that keeps growing or frames that stop mean the UI falls behind.
//   node bench/ui-load.mjs [seconds=60] [screen=console]
import puppeteer from 'puppeteer-core';
import { createServer } from 'vite';

const seconds = Number(process.argv[2] ?? 60);
const screen = process.argv[3] ?? 'console';
const server = await createServer({ server: { port: 1421, strictPort: true }, logLevel: 'error' });
await server.listen();
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1120, height: 760 });
  const cdp = await page.createCDPSession();
  await cdp.send('Performance.enable');
  const heapMiB = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const used = metrics.find((m) => m.name === 'JSHeapUsedSize').value;
    const nodes = metrics.find((m) => m.name === 'Nodes').value;
    return { heap: (used / 1048576).toFixed(1), nodes };
  };
  await page.goto(`http://localhost:1421/dev/preview.html?scene=load&seconds=${seconds}#${screen}`);
  await new Promise((r) => setTimeout(r, 10_000));
  const early = await heapMiB();
  await page.waitForFunction('window.__sceneDone === true', { timeout: (seconds + 60) * 1000 });
  const late = await heapMiB();
  const stats = await page.evaluate(() => window.__loadStats);
  console.log(`screen ${screen}, ${seconds} s: ${stats.lines} lines (${(stats.lines / seconds).toFixed(0)}/s)`);
  console.log(`frames ${stats.frames} (${(stats.frames / seconds).toFixed(1)}/s), longest frame gap ${stats.maxFrameGapMs.toFixed(0)} ms (includes the forced GC at 10 s), frames later than 50 ms: ${stats.slowFrames}`);
  console.log(`JS heap after GC: ${early.heap} MiB at 10 s, ${late.heap} MiB at the end; DOM nodes ${early.nodes} → ${late.nodes}`);
} finally {
  await browser.close();
  await server.close();
}
