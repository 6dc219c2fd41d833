// The built UI in the real window with the simulated board, driven through WebKitWebDriver (the
// harness of tests/e2e). With VELTRA_SCREENSHOTS=<dir> it also saves a picture of every screen
// at 1120 × 760 and at 900 × 600, of a firmware update in progress, done and failed, and of every
// screen in the dark variant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';
import {
  startApp, waitFor, useMenu, windowPid, processEnded, findWindow, screenshotDir,
  screenshot as saveScreenshot, darkDesktop,
} from '../e2e/harness.mjs';

// The WebDriver client is the e2e harness's own dependency.
const { By, Key } = createRequire(new URL('../e2e/harness.mjs', import.meta.url))('selenium-webdriver');

const uiDir = process.env.VELTRA_UI_DIR;
let app;
let firmwareServer;
let images;
// The checksum typed for an image; anything well-formed for one the server does not have.
const checksumOf = (file) =>
  images[`/${file}`] ? createHash('sha256').update(images[`/${file}`]).digest('hex') : 'ab'.repeat(32);

const $ = (css) => app.session.findElement(By.css(css));
const text = async (css) => (await $(css)).getText();
const show = async (screen) => {
  await $(`nav button[data-screen="${screen}"]`).then((b) => b.click());
  await waitFor(`the ${screen} screen`, async () =>
    (await app.session.executeScript('return location.hash')) === `#${screen}`);
};
const screenshot = (name, settleMs) => saveScreenshot(app, name, settleMs);
const terminalRows = () =>
  app.session.executeScript(
    "return [...document.querySelectorAll('.xterm-rows > div')].map((d) => d.textContent)");

before(async () => {
  // Unencrypted images served from loopback; anything else is 404.
  images = { '/fw.bin': Buffer.alloc(10_000, 0x5a), '/big.bin': Buffer.alloc(1 << 20, 0xa5) };
  firmwareServer = http.createServer((request, response) => {
    const image = images[request.url];
    if (!image) {
      response.statusCode = 404;
      response.end();
      return;
    }
    response.setHeader('Content-Type', 'application/octet-stream');
    response.end(image);
  });
  await new Promise((resolve) => firmwareServer.listen(0, '127.0.0.1', resolve));
  app = await startApp({ args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])] });
  await waitFor('the UI', async () => (await app.session.findElements(By.css('nav'))).length === 1);
});

after(async () => {
  await app?.close();
  firmwareServer?.close();
});

test('the simulated board is connected and listed', async () => {
  await show('device');
  await waitFor('a connected board', async () =>
    (await text('.device-status')).startsWith('Connected'));
  // Counted in the page: the rows are redrawn whenever the list is refreshed.
  await waitFor('the board listed', async () =>
    (await app.session.executeScript("return document.querySelectorAll('table.devices tbody tr').length")) === 1);
});

test('a command typed in the console gets its answer', async () => {
  await show('console');
  const input = await $('.command-line input');
  await input.sendKeys('echo hello-from-e2e', Key.ENTER);
  await waitFor('the answer', async () => {
    const rows = await terminalRows();
    return rows.some((r) => r.trim() === 'hello-from-e2e');
  });
});

test('board output that arrives as the console is left is laid out like the rest', async () => {
  await show('console');
  // The screen is left in the same moment the answer arrives, before the terminal has drawn it.
  await app.session.executeScript(
    "window.__veltra.listen('hid-rx-data', (text) => { if (JSON.stringify(text).includes('while-away')) " +
    "document.querySelector('nav button[data-screen=\"device\"]').click(); })");
  await app.call((bridge) => bridge.invoke('send_cmd', { cmd: 'echo while-away' }));
  await waitFor('the device screen', async () =>
    (await app.session.executeScript('return location.hash')) === '#device');
  await new Promise((resolve) => setTimeout(resolve, 500));
  await show('console');
  await waitFor('the answer', async () => (await terminalRows()).some((r) => r.trim() === 'while-away'));
  // Characters measured while the screen was hidden had no width and were spread apart; the
  // terminal draws them again within a frame or two of coming back.
  const spread = () => app.session.executeScript(
    "return [...document.querySelectorAll('.xterm-rows span')].filter((s) => s.style.letterSpacing)" +
    ".map((s) => `${s.textContent} (${s.style.letterSpacing})`)");
  await waitFor('evenly laid out rows', async () => (await spread()).length === 0, 3000).catch(async () => {
    assert.deepEqual(await spread(), []);
  });
});

test('the telemetry chart moves', async () => {
  await show('telemetry');
  const picture = () =>
    app.session.executeScript("return document.querySelector('.chart canvas').toDataURL()");
  await waitFor('a first sample', async () => (await text('.figures div:nth-child(7) dd')) !== '\u2014');
  const first = await picture();
  await waitFor('the chart to change', async () => (await picture()) !== first, 5000);
});

test('USB diagnostics show a report', async (t) => {
  const probe = await app.call((bridge) => bridge.invoke('fw_diagnose', {}));
  if (probe.err === 'Command fw_diagnose not found') {
    t.skip('the diagnostics command is not in this build');
    return;
  }
  await show('diagnostics');
  await $('.diagnostics-screen button.primary').then((b) => b.click());
  await waitFor('the report', async () => (await text('.report')) !== 'No report yet.', 20000);
  assert.equal(await app.session.findElements(By.css('.diagnostics-screen .error-box:not([hidden])')).then((e) => e.length), 0);
});

// The firmware form ready for typing: shown, enabled and under no open dialog. On a loaded
// machine the page may still be settling the last run (its result comes after the board is
// back); if it never gets there, the failure says what the screen shows instead.
async function formReady() {
  const state = () => app.session.executeScript(`
    const url = document.querySelector('#fw-url');
    const dialog = document.querySelector('dialog[open]');
    return { ready: !!url && url.offsetParent !== null && !url.disabled && !dialog,
             dialog: dialog ? dialog.innerText : null,
             panel: document.querySelector('.progress-panel:not([hidden])')?.innerText ?? null }`);
  try {
    await waitFor('the firmware form', async () => (await state()).ready, 30000);
  } catch (error) {
    throw new Error(`${error.message}: ${JSON.stringify(await state())}`);
  }
}

// Starts an update of the image at `file` on the loopback server from the firmware screen.
async function startFirmwareUpdate(file) {
  await show('firmware');
  await formReady();
  const { port } = firmwareServer.address();
  const url = await $('#fw-url');
  await url.clear();
  await url.sendKeys(`http://127.0.0.1:${port}/${file}`);
  const sha = await $('#fw-sha256');
  await sha.clear();
  await sha.sendKeys(checksumOf(file));
  await $('.firmware-form button[type=submit]').then((b) => b.click());
  await waitFor('the confirmation', async () => (await app.session.findElements(By.css('dialog[open]'))).length === 1);
  await $('dialog button[value=confirm]').then((b) => b.click());
}

// The window's question before quitting, when it is showing.
const quitQuestion = () => findWindow('^Quit Veltra Connect\\?$');

const updateEnd = () => waitFor('the end of the update', async () => {
  const title = await text('.progress-panel h2');
  return title === 'Firmware updated' || title === 'Firmware update failed' ? title : null;
}, 90000);

test('a firmware update runs every stage to done; quitting meanwhile asks first', async (t) => {
  const probe = await app.call((bridge) => bridge.invoke('flash_firmware_elevated', {}));
  if (probe.err === 'Command flash_firmware_elevated not found') {
    t.skip('the firmware update command is not in this build');
    return;
  }
  // The smallest write blocks make the writing stage last long enough to watch the bar move and
  // to ask to quit meanwhile.
  await app.call((bridge) => bridge.invoke('sim_usb_configure', { usb: { write_size: 64 } }));
  await startFirmwareUpdate('big.bin');
  // Read in one go: the stage list is redrawn as events arrive.
  const progress = await waitFor('the bar part way', async () => {
    const seen = await app.session.executeScript(
      "return { value: document.querySelector('.progress-panel progress').value," +
      " stage: document.querySelector('.progress-panel .stage.active')?.textContent ?? '' }");
    return seen.value >= 20 && seen.value <= 80 ? seen : null;
  }, 60000);
  assert.match(progress.stage, /Writing/);
  await screenshot('firmware-progress-1120x760', 100);
  // Quitting meanwhile asks first; staying (Escape) lets the update go on.
  const pid = windowPid(app.window);
  useMenu(app.window, ['Down', 'Down', 'Return']);         // Veltra Connect → Quit
  const question = await waitFor('the question before quitting', () => quitQuestion(), 10000);
  execFileSync('xdotool', ['windowfocus', '--sync', question]);
  execFileSync('xdotool', ['key', 'Escape']);
  await waitFor('the question to go', () => !quitQuestion(), 10000);
  assert.equal(processEnded(pid), false, 'the app keeps running');
  execFileSync('xdotool', ['windowfocus', '--sync', app.window]);
  await updateEnd();
  const errors = await app.session.findElements(By.css('.progress-panel .error-box:not([hidden])'));
  const errorText = errors.length ? await errors[0].getText() : '';
  assert.equal(await text('.progress-panel h2'), 'Firmware updated', errorText);
  const stages = await app.session.executeScript(
    "return [...document.querySelectorAll('.stage')].map((s) => s.className)");
  assert.ok(stages.every((c) => / (done|skipped)$/.test(c)), stages.join(', '));
  await screenshot('firmware-done-1120x760');
  await app.call((bridge) => bridge.invoke('sim_usb_configure', { usb: { write_size: 4096 } }));
});

test('a failed download shows the exact error and what to do', async (t) => {
  const probe = await app.call((bridge) => bridge.invoke('flash_firmware_elevated', {}));
  if (probe.err === 'Command flash_firmware_elevated not found') {
    t.skip('the firmware update command is not in this build');
    return;
  }
  await show('firmware');
  // An earlier update ends first; its result is put away.
  const again = () => $('.progress-panel .actions button');
  await waitFor('no update running', async () =>
    (await $('.firmware-form').then((f) => f.isDisplayed())) || (await again().then((b) => b.isDisplayed())), 90000);
  if (await again().then((b) => b.isDisplayed())) await again().then((b) => b.click());
  await startFirmwareUpdate('missing.bin');
  assert.equal(await updateEnd(), 'Firmware update failed');
  const box = await text('.progress-panel .error-box');
  assert.match(box, /404/);
  assert.match(box, /fetch firmware/);
  await screenshot('firmware-failed-1120x760');
  // The download failed; nothing was flashed: every later stage is still to come.
  const stages = await app.session.executeScript(
    "return [...document.querySelectorAll('.stage')].map((s) => `${s.textContent} ${s.className}`)");
  assert.match(stages[0], /Downloading.* failed$/, stages.join(', '));
  assert.ok(stages.slice(1).every((c) => / pending$/.test(c)), stages.join(', '));
  await $('.progress-panel .actions button').then((b) => b.click());
});

test('keyboard: fields in order, visible focus, Enter opens the confirmation, Escape cancels it', async () => {
  await show('firmware');
  await formReady();
  const active = () => app.session.executeScript(
    'const e = document.activeElement; return { id: e.id, text: e.textContent, outline: getComputedStyle(e).outlineStyle }');
  const sha = await $('#fw-sha256');
  await sha.clear();
  await sha.sendKeys('ab'.repeat(32));
  const url = await $('#fw-url');
  await url.clear();
  await url.sendKeys('http://127.0.0.1:9/fw.bin');
  await app.session.switchTo().activeElement().then((e) => e.sendKeys(Key.TAB));
  // The nonce stays hidden until "Encrypted image" is ticked, which a build without the
  // firmware key does not offer.
  const { ok: info } = await app.call((bridge) => bridge.facility('core', 'app_info'));
  assert.equal((await active()).id, info.firmware_key ? 'fw-encrypted' : 'fw-sha256');
  assert.notEqual((await active()).outline, 'none', 'the focused field shows it');
  await app.session.switchTo().activeElement().then((e) => e.sendKeys(Key.chord(Key.SHIFT, Key.TAB)));
  assert.equal((await active()).id, 'fw-url');
  await app.session.switchTo().activeElement().then((e) => e.sendKeys(Key.ENTER));
  await waitFor('the confirmation', async () => (await app.session.findElements(By.css('dialog[open]'))).length === 1);
  // The risky choice is never the default.
  assert.equal((await active()).text, 'Cancel');
  assert.notEqual((await active()).outline, 'none');
  await app.session.switchTo().activeElement().then((e) => e.sendKeys(Key.ESCAPE));
  await waitFor('the confirmation to close', async () => (await app.session.findElements(By.css('dialog[open]'))).length === 0);
  assert.equal((await active()).id, 'fw-url', 'focus goes back where it was');
  assert.equal(await $('.progress-panel').then((p) => p.isDisplayed()), false, 'no update started');
});

test('after Disconnect the board stays disconnected until Connect is chosen', async () => {
  await show('device');
  await waitFor('a connected board', async () =>
    (await text('.device-status')).startsWith('Connected'), 30000);
  await app.session.executeScript(
    "window.__statuses = []; window.__veltra.listen('device-status', (s) => window.__statuses.push(s))");
  await $('.status-card button:nth-child(2)').then((b) => b.click());
  await waitFor('disconnected', async () => (await text('.device-status')) === 'No board connected');
  assert.match(await text('.device-screen .notice'), /stays disconnected until you choose Connect/);
  // Three reconnection scans go by without reopening it.
  await new Promise((resolve) => setTimeout(resolve, 4000));
  const statuses = await app.session.executeScript('return window.__statuses');
  assert.equal(statuses.includes(true) && statuses.lastIndexOf(true) > statuses.indexOf(false), false,
               `not reopened: ${JSON.stringify(statuses)}`);
  assert.equal(await text('.device-status'), 'No board connected');
  // Clicked in the page: the rows may be redrawn between finding the button and clicking it.
  await app.session.executeScript("document.querySelector('table.devices tbody tr button').click()");
  await waitFor('the connected state shown', async () =>
    (await text('.device-status')).startsWith('Connected'));
});

const SCREENS = ['device', 'console', 'telemetry', 'firmware', 'diagnostics', 'app-update', 'about'];

// Sizes the window and takes a picture of each screen, named <prefix><screen>-<w>x<h>.
async function screenshotEveryScreen(prefix, sizes) {
  for (const [width, height] of sizes) {
    execFileSync('xdotool', ['windowsize', app.window, String(width), String(height)]);
    for (const screen of SCREENS) {
      await show(screen);
      await screenshot(`${prefix}${screen}-${width}x${height}`, 1200);
    }
  }
}

test('screenshots of every screen', { skip: !screenshotDir }, async () => {
  await screenshotEveryScreen('', [[1120, 760], [900, 600]]);
});

test('the window follows the desktop\'s dark preference', async () => {
  await app.close();
  app = await startApp({ args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])], env: darkDesktop() });
  await waitFor('the UI', async () => (await app.session.findElements(By.css('nav'))).length === 1);
  assert.equal(await app.session.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
  const background = await app.session.executeScript('return getComputedStyle(document.body).backgroundColor');
  const [r, g, b] = background.match(/\d+/g).map(Number);
  assert.ok(r + g + b < 3 * 96, `a dark background, not ${background}`);
  if (screenshotDir) {
    await show('device');
    await waitFor('a connected board', async () => (await text('.device-status')).startsWith('Connected'), 30000);
    await show('console');
    await $('.command-line input').then((input) => input.sendKeys('help', Key.ENTER));
    await screenshotEveryScreen('dark-', [[1120, 760]]);
  }
});

test('a termination signal during an update lets it finish before the app ends', async (t) => {
  const probe = await app.call((bridge) => bridge.invoke('flash_firmware_elevated', {}));
  if (probe.err === 'Command flash_firmware_elevated not found') {
    t.skip('the firmware update command is not in this build');
    return;
  }
  await app.call((bridge) => bridge.invoke('sim_usb_configure', { usb: { write_size: 64 } }));
  await startFirmwareUpdate('big.bin');
  const progressValue = () =>
    app.session.executeScript("return document.querySelector('.progress-panel progress').value");
  await waitFor('the writing stage', async () => {
    const value = await progressValue();
    return value >= 5 && value <= 60 ? value : null;
  }, 60000);
  const pid = windowPid(app.window);
  process.kill(pid, 'SIGTERM');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(processEnded(pid), false, 'the app waits for the update');
  // The update goes on to its end (the page may go with the app as soon as it is answered).
  await waitFor('the update going on', async () => {
    const value = await progressValue().catch(() => 100);
    return value >= 90 ? value : null;
  }, 60000);
  await waitFor('the app ending by itself once the update is done', () => processEnded(pid), 60000);
});
