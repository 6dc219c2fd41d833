// Development only: starts the UI against the fake bridge and, with ?scene=…, drives it into a
// state worth looking at (used by screenshots.mjs).
import { FakeBridge } from './fake-bridge';

const scene = new URLSearchParams(location.search).get('scene') ?? '';
const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// The telemetry scene plays ten minutes of samples at once on a clock of its own.
let clockOffset = 0;
if (scene === 'telemetry') {
  const realNow = Date.now.bind(Date);
  const start = realNow();
  Date.now = () => start + clockOffset;
}

const bridge = new FakeBridge({ telemetry: scene !== 'telemetry' });
(window as unknown as { __veltra: FakeBridge }).__veltra = bridge;
await import('../src/main');
const $ = <T extends Element>(selector: string) => document.querySelector<T>(selector)!;

function type(selector: string, value: string): void {
  const input = $<HTMLInputElement>(selector);
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

async function submitFirmware(url: string, confirm: boolean): Promise<void> {
  type('#fw-url', url);
  type('#fw-nonce', '9f3c0a5e71b2d4c6e8f01a2b');
  type('#fw-sha256', '5c1b2f6d0e9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c');
  type('#fw-token', 'not-a-real-token');
  $<HTMLButtonElement>('.firmware-form button[type=submit]').click();
  await wait(100);
  if (confirm) $<HTMLButtonElement>('dialog button[value=confirm]').click();
}

const scenes: Record<string, () => Promise<void>> = {
  console: async () => {
    await wait(800);
    for (const cmd of ['status', 'vol 20', 'help']) {
      type('.command-line input', cmd);
      $<HTMLFormElement>('.command-line').requestSubmit();
      await wait(300);
    }
  },
  'firmware-confirm': () => submitFirmware('https://downloads.example.com/fw/veltra-2.5.0.bin', false),
  'firmware-running': async () => {
    await submitFirmware('https://downloads.example.com/fw/veltra-2.5.0.bin', true);
    await wait(2900);
  },
  'firmware-done': async () => {
    await submitFirmware('https://downloads.example.com/fw/veltra-2.5.0.bin', true);
    await wait(8000);
  },
  'firmware-failed': async () => {
    await submitFirmware('https://downloads.example.com/fw/404.bin', true);
    await wait(1200);
  },
  'firmware-failed-update-mode': async () => {
    await submitFirmware('https://downloads.example.com/fw/erase-fails.bin', true);
    await wait(2600);
  },
  telemetry: async () => {
    await wait(600);
    for (let i = 0; i < 1200; i++) {
      clockOffset += 500;
      bridge.telemetry();
    }
    await wait(300);
  },
  diagnostics: async () => {
    $<HTMLButtonElement>('.diagnostics-screen button.primary').click();
    await wait(800);
  },
  'app-update': async () => {
    bridge.emit('menu-check-app-update', null);
    await wait(900);
  },
  // Load for the benchmark: 1,000 board lines a second in coalesced deliveries every 20 ms, and
  // two telemetry samples a second, for ?seconds=N. Frames drawn are counted meanwhile.
  load: async () => {
    const seconds = Number(new URLSearchParams(location.search).get('seconds') ?? '30');
    const stats = { frames: 0, lines: 0, maxFrameGapMs: 0, slowFrames: 0 };
    (window as unknown as { __loadStats: typeof stats }).__loadStats = stats;
    const start = performance.now();
    let last = start;
    const frame = (t: number) => {
      stats.frames += 1;
      // The first second holds start-up work; it is not counted as lag.
      if (t - start > 1000) {
        stats.maxFrameGapMs = Math.max(stats.maxFrameGapMs, t - last);
        if (t - last > 50) stats.slowFrames += 1;
      }
      last = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const telemetry = setInterval(() => bridge.telemetry(), 500);
    const end = start + seconds * 1000;
    while (performance.now() < end) {
      const due = Math.floor(performance.now() - start); // one line per millisecond
      while (stats.lines < due) {
        stats.lines += 1;
        bridge.emit('hid-rx-data', `[${stats.lines}] dsp: band ${stats.lines % 10} gain -3.5 dB q 1.41\r\n`);
      }
      await wait(20);
    }
    clearInterval(telemetry);
  },
  'device-lost': async () => {
    await wait(800);
    await bridge.invoke('disconnect_hid');
  },
};

await wait(700);
await scenes[scene]?.();
await wait(200);
(window as unknown as { __sceneDone: boolean }).__sceneDone = true;
