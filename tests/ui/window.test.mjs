// The built UI in the real window with the simulated board, driven through WebKitWebDriver (the
// harness of tests/e2e). With VELTRA_SCREENSHOTS=<dir> it also saves a picture of every screen
// at 1120 × 760 and at 900 × 600.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startApp, waitFor } from '../e2e/harness.mjs';

// The WebDriver client is the e2e harness's own dependency.
const { By, Key } = createRequire(new URL('../e2e/harness.mjs', import.meta.url))('selenium-webdriver');

const uiDir = process.env.VELTRA_UI_DIR;
let app;
let firmwareServer;

const $ = (css) => app.session.findElement(By.css(css));
const text = async (css) => (await $(css)).getText();
const show = async (screen) => {
  await $(`nav button[data-screen="${screen}"]`).then((b) => b.click());
  await waitFor(`the ${screen} screen`, async () =>
    (await app.session.executeScript('return location.hash')) === `#${screen}`);
};
const terminalRows = () =>
  app.session.executeScript(
    "return [...document.querySelectorAll('.xterm-rows > div')].map((d) => d.textContent)");

before(async () => {
  // A small unencrypted image served from loopback.
  const image = Buffer.alloc(10_000, 0x5a);
  firmwareServer = http.createServer((request, response) => {
    if (request.url !== '/fw.bin') {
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
  const rows = await app.session.findElements(By.css('table.devices tbody tr'));
  assert.equal(rows.length, 1);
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

test('a firmware update runs every stage to done', async (t) => {
  const probe = await app.call((bridge) => bridge.invoke('flash_firmware_elevated', {}));
  if (probe.err === 'Command flash_firmware_elevated not found') {
    t.skip('the firmware update command is not in this build');
    return;
  }
  await show('firmware');
  const { port } = firmwareServer.address();
  await $('#fw-url').then((e) => e.sendKeys(`http://127.0.0.1:${port}/fw.bin`));
  await $('.firmware-form button[type=submit]').then((b) => b.click());
  await waitFor('the confirmation', async () => (await app.session.findElements(By.css('dialog[open]'))).length === 1);
  await $('dialog button[value=confirm]').then((b) => b.click());
  await waitFor('the end of the update', async () => {
    const title = await text('.progress-panel h2');
    return title === 'Firmware updated' || title === 'Firmware update failed' ? title : null;
  }, 90000);
  const errors = await app.session.findElements(By.css('.progress-panel .error-box:not([hidden])'));
  const errorText = errors.length ? await errors[0].getText() : '';
  assert.equal(await text('.progress-panel h2'), 'Firmware updated', errorText);
  const stages = await app.session.executeScript(
    "return [...document.querySelectorAll('.stage')].map((s) => s.className)");
  assert.ok(stages.every((c) => / (done|skipped)$/.test(c)), stages.join(', '));
});

test('after Disconnect the board is reconnected automatically', async () => {
  await show('device');
  await waitFor('a connected board', async () =>
    (await text('.device-status')).startsWith('Connected'), 30000);
  // The board may be back within a tenth of a second: the page records what it is told.
  await app.session.executeScript(
    "window.__statuses = []; window.__veltra.listen('device-status', (s) => window.__statuses.push(s))");
  await $('.status-card button:nth-child(2)').then((b) => b.click());
  const statuses = () => app.session.executeScript('return window.__statuses');
  // A new listener may first be told the current state (true).
  await waitFor('disconnected, then connected again', async () => {
    const seen = await statuses();
    const lost = seen.indexOf(false);
    return lost !== -1 && seen.slice(lost + 1).includes(true);
  }, 15000).catch(async (error) => {
    throw new Error(`${error.message}; device-status events: ${JSON.stringify(await statuses())}; ` +
                    `shown: ${await text('.device-status')}`);
  });
  await waitFor('the connected state shown', async () =>
    (await text('.device-status')).startsWith('Connected'));
});

test('screenshots of every screen', { skip: !process.env.VELTRA_SCREENSHOTS }, async () => {
  const dir = path.resolve(process.env.VELTRA_SCREENSHOTS);
  mkdirSync(dir, { recursive: true });
  for (const [width, height] of [[1120, 760], [900, 600]]) {
    execFileSync('xdotool', ['windowsize', app.window, String(width), String(height)]);
    for (const screen of ['device', 'console', 'telemetry', 'firmware', 'diagnostics', 'app-update', 'about']) {
      await show(screen);
      await new Promise((resolve) => setTimeout(resolve, 1200));
      execFileSync('import', ['-window', app.window, path.join(dir, `${screen}-${width}x${height}.png`)]);
    }
  }
});
