#!/usr/bin/env node
// Start-up, memory and idle CPU of the real app under a display (xvfb-run):
//   - start-up: process start to the first IPC reply in the page, several runs, the median;
//   - resident memory of the app and its WebKit processes once idle;
//   - idle CPU of all of them over a quiet stretch.
//
//   xvfb-run -a node bench/window/startup_bench.mjs build/relwithdebinfo/veltra-connect [runs]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import path from 'node:path';

const binary = process.argv[2];
const runs = Number(process.argv[3] ?? 7);
if (!binary) {
  console.error('usage: startup_bench.mjs <veltra-connect binary> [runs]');
  process.exit(2);
}
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A page that reports when its first reply arrived, then (unless it should stay) exits the app.
function pageFolder(port, stay) {
  const dir = mkdtempSync(path.join(tmpdir(), 'veltra-startup-'));
  writeFileSync(path.join(dir, 'index.html'), `<!doctype html><meta charset="utf-8">
<script type="module">
await window.__veltra.facility('core', 'app_info');
const t = performance.timeOrigin + performance.now();
await fetch('http://127.0.0.1:${port}/?t=' + t, { mode: 'no-cors' }).catch(() => {});
${stay ? '' : "await window.__veltra.facility('process', 'exit', { code: 0 });"}
</script>`);
  return dir;
}

const reports = [];
const server = http.createServer((request, response) => {
  reports.push(Number(new URL(request.url, 'http://x').searchParams.get('t')));
  response.end();
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();

async function startOnce(stay) {
  const dir = pageFolder(port, stay);
  const seen = reports.length;
  const started = now();
  const app = spawn(binary, ['--ui-dir', dir], { stdio: 'ignore' });
  const end = Date.now() + 20000;
  while (reports.length === seen && Date.now() < end) await sleep(5);
  const reply = reports.length > seen ? reports[seen] - started : NaN;
  return { app, dir, reply };
}

function children(pid) {
  const all = readdirSync('/proc').filter((name) => /^\d+$/.test(name));
  const parent = (p) => {
    try {
      return Number(readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
    } catch {
      return -1;
    }
  };
  const found = [pid];
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all.map(Number)) {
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

const times = [];
for (let i = 0; i < runs; ++i) {
  const { app, dir, reply } = await startOnce(false);
  await new Promise((resolve) => (app.exitCode !== null ? resolve() : app.once('exit', resolve)));
  rmSync(dir, { recursive: true });
  times.push(reply);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({
  startup_to_first_reply_ms: {
    median: times[Math.floor(times.length / 2)], min: times[0], max: times[times.length - 1], runs,
  },
}));

const { app, dir } = await startOnce(true);
await sleep(15000);  // the web process settles after its first seconds
const pids = children(app.pid);
const before = pids.map(processInfo);
const quiet = 10000;
await sleep(quiet);
const after = pids.map(processInfo);
const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
console.log(JSON.stringify({
  idle: after.map((p, i) => ({
    process: p.name,
    rss_mib: Math.round(p.rss_mib),
    cpu_percent: Number((100 * (p.cpu_ticks - before[i].cpu_ticks) / ticks / (quiet / 1000)).toFixed(2)),
  })),
  total_rss_mib: Math.round(after.reduce((sum, p) => sum + p.rss_mib, 0)),
}));
app.kill('SIGTERM');
await new Promise((resolve) => app.once('exit', resolve));
rmSync(dir, { recursive: true });
server.close();
