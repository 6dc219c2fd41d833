#!/usr/bin/env node
// Start-up, memory and idle CPU of the real app under a display (xvfb-run), next to the bare
// reference window (bare_window: GTK and WebKit with nothing of ours):
//   - start-up: process start to the first IPC reply in the page ("app": the app on a page that
//     makes one call; "bare": the bare window), and process start to the real UI drawing the
//     simulated board on its Device screen ("ui": the app with --simulate on the built UI), all
//     three started in turn in the same run (so that load from elsewhere hits them alike), the
//     medians and their ratios to the bare window's;
//   - resident memory of each program and its WebKit processes once idle;
//   - idle CPU of all of them over a quiet stretch.
//
//   xvfb-run -a node bench/window/startup_bench.mjs build/veltra-connect \
//       build/bench/window/bare_window [runs] [built UI folder…, default: ui/ beside the app]
//
// Several UI folders (say, a build before and after a change) are each started in every round.
//
// Times are taken on this process's clock only: from the spawn to the arrival of the page's
// report (one request over loopback, the same for every program).
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import path from 'node:path';

// Paths as given (relative to the current folder), not looked up on PATH.
const [appBinary, bareBinary] = process.argv.slice(2, 4).map((file) => file && path.resolve(file));
const runs = Number(process.argv[4] ?? 11);
if (!appBinary || !bareBinary) {
  console.error('usage: startup_bench.mjs <veltra-connect binary> <bare_window binary> [runs] [ui folder…]');
  process.exit(2);
}
const given = process.argv.slice(5);
const uiDirs = (given.length > 0 ? given : [path.join(path.dirname(appBinary), 'ui')]).map((d) => path.resolve(d));
for (const dir of uiDirs) {
  if (existsSync(path.join(dir, 'index.html'))) continue;
  console.error(`no built UI in ${dir} (npm run build in ui/, then build the app)`);
  process.exit(2);
}
// Each UI's name in the figures: "ui", or with several, "ui <folder>".
const uiNames = uiDirs.map((dir) => (uiDirs.length === 1 ? 'ui' : `ui ${dir}`));
// Added to the real UI's page: reports once a frame has drawn the Device screen's board (its own
// file, as the page's policy runs no inline script).
const probePath = '/ui-ready-probe.js';
const probe = readFileSync(new URL('./ui_ready_probe.js', import.meta.url));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const reports = [];
// The app's pages, by path: its scheme's Content-Security-Policy forbids the page's inline
// script and its request to this server, so the app loads its page from here, as from the
// development server (VELTRA_DEV_URL).
const appPages = new Map();
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };
// Each built UI under /ui<index>/, as the development server would serve it; its index.html also
// loads the probe, before the page's own scripts.
function uiFile(url) {
  const name = decodeURIComponent(new URL(url, 'http://x').pathname);
  if (name === probePath) return probe;
  const match = /^\/ui(\d+)(\/.*)$/.exec(name);
  const uiDir = match ? uiDirs[Number(match[1])] : undefined;
  if (!uiDir) return null;
  const file = path.join(uiDir, path.normalize(match[2]));
  if (!file.startsWith(uiDir + path.sep) || !existsSync(file)) return null;
  const content = readFileSync(file);
  if (path.basename(file) !== 'index.html') return content;
  return content.toString().replace('<script', `<script defer src="${probePath}"></script><script`);
}
const server = http.createServer((request, response) => {
  const page = appPages.get(request.url);
  if (page) {
    response.setHeader('Content-Type', 'text/html; charset=utf-8');
    response.end(page);
    return;
  }
  if (request.url === '/report') {
    reports.push(performance.now());
    response.end();
    request.resume();
    return;
  }
  const file = uiFile(request.url);
  if (file) {
    const type = types[path.extname(new URL(request.url, 'http://x').pathname)];
    if (type) response.setHeader('Content-Type', type);
  } else {
    response.statusCode = 404;
  }
  response.end(file ?? undefined);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();

// A page that waits for its first reply, reports it, then (unless it should stay) ends the
// program. `call` is the program's own way to send a message and wait for the answer.
function page(call, exit, stay) {
  return `<!doctype html><meta charset="utf-8">
<script type="module">
await ${call};
await fetch('http://127.0.0.1:${port}/report', { mode: 'no-cors' }).catch(() => {});
${stay ? '' : `await ${exit};`}
</script>`;
}

// How to start each program on such a page.
const programs = {
  app: (stay) => {
    const dir = mkdtempSync(path.join(tmpdir(), 'veltra-startup-'));
    const name = `/app-${appPages.size}.html`;
    appPages.set(name, page("window.__veltra.facility('core', 'app_info')",
                            "window.__veltra.facility('process', 'exit', { code: 0 })", stay));
    return { command: appBinary, args: [], env: { VELTRA_DEV_URL: `http://127.0.0.1:${port}${name}` },
             dir };
  },
  // The real UIs on the simulated board; the probe reports once the Device screen's row for it
  // has been drawn.
  ...Object.fromEntries(uiNames.map((name, index) => [name, (stay) => {
    const dir = mkdtempSync(path.join(tmpdir(), 'veltra-ui-startup-'));
    return { command: appBinary, args: ['--simulate'], dir,
             env: { VELTRA_DEV_URL: `http://127.0.0.1:${port}/ui${index}/index.html${stay ? '?stay' : ''}` } };
  }])),
  bare: (stay) => {
    const dir = mkdtempSync(path.join(tmpdir(), 'bare-startup-'));
    const file = path.join(dir, 'index.html');
    writeFileSync(file, page("window.webkit.messageHandlers.bare.postMessage('hello')",
                             "window.webkit.messageHandlers.bare.postMessage('exit')", stay));
    return { command: bareBinary, args: [file], dir };
  },
};

async function startOnce(name, stay) {
  const { command, args, env, dir } = programs[name](stay);
  const seen = reports.length;
  const started = performance.now();
  const child = spawn(command, args, { stdio: 'ignore', env: { ...process.env, ...env } });
  const end = Date.now() + 20000;
  while (reports.length === seen && Date.now() < end) await sleep(2);
  const reply = reports.length > seen ? reports[seen] - started : NaN;
  return { child, dir, reply };
}

const exited = (child) =>
  new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null
      ? resolve() : child.once('exit', resolve)));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const summary = (values) => ({
  median: Math.round(median(values)),
  min: Math.round(Math.min(...values)),
  max: Math.round(Math.max(...values)),
});

// Interleaved, in an order that turns every round, so that none always starts on the caches
// another just warmed.
const names = ['app', ...uiNames, 'bare'];
const times = Object.fromEntries(names.map((name) => [name, []]));
for (let i = 0; i < runs; ++i) {
  for (const name of names.map((_, k) => names[(i + k) % names.length])) {
    const { child, dir, reply } = await startOnce(name, false);
    await exited(child);
    rmSync(dir, { recursive: true });
    times[name].push(reply);
  }
}
const ratio = (name) => Number((median(times[name]) / median(times.bare)).toFixed(2));
console.log(JSON.stringify({
  startup_to_first_reply_ms: { app: summary(times.app), bare: summary(times.bare), runs },
  ui_listing_the_board_ms: Object.fromEntries(uiNames.map((name) => [name, summary(times[name])])),
  ratio_of_medians: Object.fromEntries(['app', ...uiNames].map((name) => [name, ratio(name)])),
}));

function descendants(pid) {
  const parent = (p) => {
    try {
      return Number(readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
    } catch {
      return -1;
    }
  };
  const all = readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
  const found = [pid];
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (!found.includes(p) && found.includes(parent(p))) {
        found.push(p);
        grew = true;
      }
    }
  }
  return found;
}

function processInfo(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return {
    name: /Name:\s+(\S+)/.exec(status)[1],
    rss_mib: Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024,
    cpu_ticks: Number(stat[11]) + Number(stat[12]),  // utime + stime
  };
}

// Memory and CPU of a program left running on its page, once its first seconds are over.
async function idleFigures(name) {
  const { child, dir } = await startOnce(name, true);
  await sleep(15000);  // the web process settles after its first seconds
  const pids = descendants(child.pid);
  const before = pids.map(processInfo);
  const quiet = 10000;
  await sleep(quiet);
  const after = pids.map(processInfo);
  const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  child.kill('SIGTERM');
  await exited(child);
  rmSync(dir, { recursive: true });
  return {
    idle: after.map((p, i) => ({
      process: p.name,
      rss_mib: Math.round(p.rss_mib),
      cpu_percent:
          Number((100 * (p.cpu_ticks - before[i].cpu_ticks) / ticks / (quiet / 1000)).toFixed(2)),
    })),
    total_rss_mib: Math.round(after.reduce((sum, p) => sum + p.rss_mib, 0)),
  };
}

for (const name of names) console.log(JSON.stringify({ [name]: await idleFigures(name) }));
server.close();
