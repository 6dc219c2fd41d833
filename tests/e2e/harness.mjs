// Starts the real app under WebKitWebDriver and helps the window tests look at it from outside
// (xprop, xwininfo, xdotool). The display is the one the tests run on (scripts/test runs them
// under xvfb-run); without one, a private Xvfb is started.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { Builder, By } from 'selenium-webdriver';

export const appBinary = process.env.VELTRA_APP_BINARY;
export const fixtureDir = path.join(path.dirname(new URL(import.meta.url).pathname), 'fixture-ui');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, check, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

let privateXvfb = null;
export async function ensureDisplay() {
  if (process.env.DISPLAY) return;
  privateXvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    privateXvfb.stdio[3].once('data', (data) => resolve(String(data).trim()));
    privateXvfb.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  process.env.DISPLAY = `:${display}`;
  process.on('exit', () => privateXvfb.kill());
}

// A desktop whose default browser, mail and phone handler records each URL it is given in a
// file, so a test sees what the app opened outside the window; downloads go to `downloads`.
export function recordingDesktop() {
  const home = mkdtempSync(path.join(tmpdir(), 'veltra-e2e-'));
  const record = path.join(home, 'opened.txt');
  const handler = path.join(home, 'record-url.sh');
  writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  mkdirSync(path.join(home, 'data', 'applications'), { recursive: true });
  mkdirSync(path.join(home, 'config'), { recursive: true });
  const types = ['http', 'https', 'mailto', 'tel'].map((s) => `x-scheme-handler/${s}`);
  writeFileSync(path.join(home, 'data', 'applications', 'veltra-test-handler.desktop'),
                `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${handler} %u\n` +
                `MimeType=${types.join(';')};\nNoDisplay=true\n`);
  // Downloads land in a folder of this desktop, not in the real user's.
  const downloads = path.join(home, 'downloads');
  mkdirSync(downloads);
  writeFileSync(path.join(home, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  writeFileSync(path.join(home, 'config', 'mimeapps.list'),
                `[Default Applications]\n${types.map((t) => `${t}=veltra-test-handler.desktop`).join('\n')}\n`);
  return {
    env: { XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
           XDG_DATA_DIRS: '/usr/share' },
    downloads,
    opened: () => (existsSync(record) ? execFileSync('cat', [record], { encoding: 'utf8' }) : '')
        .split('\n').filter(Boolean),
  };
}

// One app under one WebDriver session. `args` go to the app after --automation; `binary` is the
// app's executable (default: VELTRA_APP_BINARY).
export async function startApp({ args = [], env = {}, binary = appBinary } = {}) {
  if (!binary) throw new Error('VELTRA_APP_BINARY is not set');
  await ensureDisplay();
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
                       { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  driver.stderr.on('data', (data) => { log += data; });
  await waitFor('WebKitWebDriver', async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/status`)).ok;
    } catch {
      return false;
    }
  });
  const session = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'veltra-connect',
      'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
    })
    .build();
  const window = await waitFor('the app window', () => appWindow());
  return {
    session,
    window,
    log: () => log,
    // Runs a page-side async function body with `bridge` = window.__veltra; resolves with
    // {ok} or {err} as the page saw it.
    call: (body, ...values) => session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const bridge = window.__veltra;
         Promise.resolve().then(() => (${body})(bridge, ...Array.from(arguments).slice(0, -1)))
           .then((ok) => done({ ok: ok === undefined ? null : ok }), (err) => done({ err }));`,
        ...values),
    async close() {
      try {
        await session.quit();
      } catch {
        // the app may have ended already (Quit, exit)
      }
      driver.kill();
    },
  };
}

function x11(tool, ...args) {
  return execFileSync(tool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
}

// A visible top-level window whose title matches `pattern`, or null.
export function findWindow(pattern) {
  try {
    return x11('xdotool', 'search', '--onlyvisible', '--name', pattern).split('\n')[0];
  } catch {
    return null;
  }
}

// The visible top-level window of the app, by its title.
export function appWindow() {
  return findWindow('^Veltra Connect$');
}

// Where pictures of the window go when they were asked for (VELTRA_SCREENSHOTS), else null.
export const screenshotDir = process.env.VELTRA_SCREENSHOTS
  ? path.resolve(process.env.VELTRA_SCREENSHOTS) : null;

// Saves a picture of the app's window as <name>.png when screenshots were asked for, once the
// window has had `settleMs` to paint what the page shows.
export async function screenshot(app, name, settleMs = 600) {
  if (!screenshotDir) return;
  await sleep(settleMs);
  mkdirSync(screenshotDir, { recursive: true });
  execFileSync('import', ['-window', app.window, path.join(screenshotDir, `${name}.png`)]);
}

export function windowProperty(id, name) {
  return x11('xprop', '-id', id, name);
}

export function windowGeometry(id) {
  const info = x11('xwininfo', '-id', id);
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'),
           width: number('Width'), height: number('Height') };
}

export function windowPid(id) {
  return Number(x11('xdotool', 'getwindowpid', id).trim());
}

// Opens a menu of the menu bar with a click on its title (offsets from the window's corner)
// and then types keys into it.
export function useMenu(id, keys) {
  const { x, y } = windowGeometry(id);
  x11('xdotool', 'mousemove', String(x + 30), String(y + 12), 'click', '1');
  execFileSync('sleep', ['0.3']);
  for (const key of keys) {
    x11('xdotool', 'key', key);
    execFileSync('sleep', ['0.15']);
  }
}

export function processEnded(pid) {
  try {
    return /State:\s+Z/.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return true;  // gone, also between a look and a read
  }
}

// Looks at the page of a running app. Texts and counts are read, and clicks made, in the page
// itself: rows are redrawn whenever the board list is refreshed, so an element found over
// WebDriver may be gone by the time it is used.
export function pageOf(app) {
  const run = (script, ...args) => app.session.executeScript(script, ...args);
  const page = {
    $: (css) => app.session.findElement(By.css(css)),
    text: (css) => run('const e = document.querySelector(arguments[0]); return e ? e.innerText || e.textContent : ""', css),
    count: (css) => run('return document.querySelectorAll(arguments[0]).length', css),
    click: (css) => run('document.querySelector(arguments[0]).click()', css),
    async show(screen) {
      await page.$(`nav button[data-screen="${screen}"]`).then((b) => b.click());
      await waitFor(`the ${screen} screen`, async () => (await run('return location.hash')) === `#${screen}`);
    },
  };
  return page;
}

// A desktop whose GTK settings prefer the dark variant: the window's page then matches
// (prefers-color-scheme: dark). Pass the result as the app's environment.
export function darkDesktop() {
  const config = mkdtempSync(path.join(tmpdir(), 'veltra-dark-'));
  mkdirSync(path.join(config, 'gtk-3.0'));
  writeFileSync(path.join(config, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-application-prefer-dark-theme=1\n');
  return { XDG_CONFIG_HOME: config };
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe-core in the app's page (injected once per page) and answers its violations, each
// with its rule, impact, help text and up to five of the elements it found.
export async function axeViolations(app) {
  await app.session.executeScript(`if (!window.axe) { ${axeSource}\n }`);
  const answer = await app.session.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (results) => done(results.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.slice(0, 5).map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })),
      }))),
      (error) => done({ error: String(error) }));`);
  if (answer.error) throw new Error(`axe-core failed: ${answer.error}`);
  return answer;
}
