// A bench of several simulated boards in the real window: two running boards, one this user may
// not open and one left in update mode (bench_scenario.json). The file dialog is answered through
// the dialog facility's test seam (VELTRA_DIALOG_ANSWER_FILE). With VELTRA_SCREENSHOTS=<dir> it
// also saves the bench's states.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startApp, waitFor, windowPid, processEnded, screenshot as saveScreenshot } from '../e2e/harness.mjs';

const { By } = createRequire(new URL('../e2e/harness.mjs', import.meta.url))('selenium-webdriver');

const uiDir = process.env.VELTRA_UI_DIR;
const scratch = mkdtempSync(path.join(tmpdir(), 'veltra-bench-'));
const answerFile = path.join(scratch, 'dialog-answer');
const image = Buffer.alloc(12_000, 0x3c);
const imagePath = path.join(scratch, 'bench-fw.bin');
const slowImage = Buffer.alloc(512 * 1024, 0x5a);
// More than 64 KiB: its erase starts with a whole 64 KiB block (CMD_ERASE_BLOCK, 0xfb00).
const blockImage = Buffer.alloc(70_000, 0x6b);
const blockImagePath = path.join(scratch, 'bench-fw-70k.bin');
let app;
let server;

const $ = (css) => app.session.findElement(By.css(css));
// Read in the page: the rows are redrawn whenever the list is refreshed.
const text = (css) => app.session.executeScript(
  `const e = document.querySelector(${JSON.stringify(css)}); return e ? e.innerText || e.textContent : ''`);
const count = (css) => app.session.executeScript(`return document.querySelectorAll(${JSON.stringify(css)}).length`);
const show = async (screen) => {
  await $(`nav button[data-screen="${screen}"]`).then((b) => b.click());
  await waitFor(`the ${screen} screen`, async () =>
    (await app.session.executeScript('return location.hash')) === `#${screen}`);
};
// Clicked in the page: the rows may be redrawn between finding a button and clicking it.
const click = (css) => app.session.executeScript(`document.querySelector(${JSON.stringify(css)}).click()`);
const row = (key) => `table.devices tr[data-key="${key}"]`;
const rowText = (key) => text(row(key));
const screenshot = (name, settleMs) => saveScreenshot(app, name, settleMs);
// The updates recorded before the one confirmed last: each update the page starts adds a record
// when it ends, so a run's end is not mistaken for the one before it.
let recordsBefore = 0;
const confirm = async () => {
  await waitFor('the confirmation', async () => (await count('dialog[open]')) === 1);
  const body = await text('dialog[open]');
  recordsBefore = await count('.update-log li');
  await $('dialog[open] button[value=confirm]').then((b) => b.click());
  return body;
};
const updateEnd = () => waitFor('the end of the update', async () => {
  if ((await count('.update-log li')) <= recordsBefore) return null;
  const title = await text('.progress-panel h2');
  return title === 'Firmware updated' || title === 'Firmware update failed' ? title : null;
}, 90000);
// Where the update left the board, and the buttons shown with it.
const boardWhere = () => app.session.executeScript(`
  const box = document.querySelector('.progress-panel .board-where');
  return box && !box.hidden
    ? { text: box.querySelector('.where-text').textContent,
        buttons: [...box.querySelectorAll('button')].filter((b) => !b.hidden).map((b) => b.textContent) }
    : null`);
// The simulator's commands, through the page's bridge.
const sim = async (command, args) => {
  const { err } = await app.call((bridge, c, a) => bridge.invoke(c, a), command, args);
  assert.equal(err, undefined, `${command}: ${err}`);
};
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
// Back to the form when the last update's result is still shown.
const newUpdate = async () => {
  await show('firmware');
  if (await $('.progress-panel').then((p) => p.isDisplayed())) await click('.progress-panel > .actions button');
};
// A local file through the file dialog, for the board at `location`; resolves with the
// confirmation's text once confirmed.
const updateFromFile = async (file, location) => {
  await newUpdate();
  await $('#fw-source-file').then((r) => r.click());
  writeFileSync(answerFile, `${file}\n`);
  await $('.drop-zone button').then((b) => b.click());
  await waitFor('the chosen file shown', async () => (await text('.file-info')).includes(path.basename(file)));
  await chooseBoard(location);
  await $('.firmware-form button[type=submit]').then((b) => b.click());
  return confirm();
};
const chooseBoard = (location) => waitFor(`the board at ${location} as a choice`, () => app.session.executeScript(`
  const select = document.querySelector('#fw-target');
  if (![...select.options].some((o) => o.value === ${JSON.stringify(location)})) return false;
  select.value = ${JSON.stringify(location)};
  return true`), 15000);
const errorShown = async () => {
  const boxes = await app.session.findElements(By.css('.progress-panel .error-box:not([hidden])'));
  return boxes.length ? boxes[0].getText() : '';
};

before(async () => {
  writeFileSync(imagePath, image);
  writeFileSync(blockImagePath, blockImage);
  // The slow image comes in pieces over about two seconds, so that the download can be watched.
  server = http.createServer((request, response) => {
    if (request.url !== '/slow.bin') {
      response.statusCode = 404;
      response.end();
      return;
    }
    response.setHeader('Content-Length', String(slowImage.length));
    let sent = 0;
    const piece = 32 * 1024;
    const timer = setInterval(() => {
      response.write(slowImage.subarray(sent, sent + piece));
      sent += piece;
      if (sent >= slowImage.length) {
        clearInterval(timer);
        response.end();
      }
    }, 120);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  app = await startApp({
    args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])],
    env: {
      VELTRA_SIM_SCENARIO: new URL('./bench_scenario.json', import.meta.url).pathname,
      VELTRA_DIALOG_ANSWER_FILE: answerFile,
    },
  });
  await waitFor('the UI', async () => (await count('nav')) === 1);
});

after(async () => {
  await app?.close();
  server?.close();
});

test('every board is listed with its location and serial number, the one in update mode marked', async () => {
  await show('device');
  await waitFor('the first board connected', async () =>
    (await text('.device-status')).startsWith('Connected'), 30000);
  await waitFor('all four boards', async () => (await count('table.devices tbody tr')) === 4, 15000);
  assert.match(await rowText('hid:/dev/hidraw-bench0'), /1-1[\s\S]*SIM0001/);
  assert.match(await rowText('hid:/dev/hidraw-bench1'), /1-2[\s\S]*SIM0002/);
  assert.match(await rowText('uboot:1-4'), /Update mode[\s\S]*1-4[\s\S]*Restart normally[\s\S]*Update firmware/);
  // The connected board's answer to `version`.
  await waitFor('the firmware version', async () => /Firmware 1\.4\.2/.test(await text('.device-detail')));
  await screenshot('bench-two-boards-1120x760');
});

test('a board this user may not open shows the fix with a copy button', async () => {
  await show('device');
  await click(`${row('hid:/dev/hidraw-bench2')} button`);
  await waitFor('the permission notice', async () => (await count('.device-screen .access-notice:not([hidden])')) === 1);
  const notice = await text('.device-screen .access-notice');
  assert.match(notice, /may not open the board/);
  assert.equal(await text('.device-screen .access-command'), 'scripts/install-udev-rule');
  // Read in the page: the notice is redrawn with the list every 2 s.
  assert.equal(await text('.device-screen .access-notice button.copy-command'), 'Copy');
  await screenshot('bench-permission-1120x760');
});

test('the second board is chosen and updated from a local file; the first is not touched', async () => {
  await show('device');
  await waitFor('a switch button on the second board', async () =>
    (await count(`${row('hid:/dev/hidraw-bench1')} button:not([disabled])`)) === 1, 15000);
  await click(`${row('hid:/dev/hidraw-bench1')} button`);
  await waitFor('the second board connected', async () =>
    (await app.session.executeScript(`return document.querySelector('${row('hid:/dev/hidraw-bench1')}').getAttribute('aria-current')`)) === 'true', 15000);
  await waitFor('its version', async () => /Firmware 2\.0\.1/.test(await text('.device-detail')));

  // Which boards were ever seen in update mode during the update.
  await app.session.executeScript(`
    window.__seenInUpdateMode = new Set();
    window.__watch = setInterval(() => window.__veltra.invoke('list_uboot_devices')
      .then((list) => list.forEach((b) => window.__seenInUpdateMode.add(b.location)), () => {}), 150);`);
  await show('firmware');
  await $('#fw-source-file').then((r) => r.click());
  writeFileSync(answerFile, `${imagePath}\n`);
  await $('.drop-zone button').then((b) => b.click());
  const sha = createHash('sha256').update(image).digest('hex');
  await waitFor('the chosen file shown', async () => (await text('.file-info')).includes(sha));
  const info = await text('.file-info');
  assert.match(info, /bench-fw\.bin/);
  assert.match(info, /12,000 bytes/);
  const targets = await app.session.executeScript(
    "const s = document.querySelector('#fw-target'); return { value: s.value, options: [...s.options].map((o) => o.textContent) }");
  assert.equal(targets.value, '1-2', `the connected board is the target: ${JSON.stringify(targets)}`);
  assert.ok(targets.options.includes('Veltra Lite SIM0002 at USB 1-2 · firmware 2.0.1 · connected'), JSON.stringify(targets));
  assert.ok(targets.options.includes('Veltra Lite SIM0001 at USB 1-1'), JSON.stringify(targets));
  await $('.firmware-form button[type=submit]').then((b) => b.click());
  await waitFor('the confirmation', async () => (await count('dialog[open]')) === 1);
  await screenshot('bench-local-file-confirmation-1120x760');
  const question = await confirm();
  assert.match(question, /Veltra Lite SIM0002 at USB 1-2 \(firmware 2\.0\.1\)/);
  assert.match(question, /bench-fw\.bin/);
  assert.match(question, /11\.7 KiB/);
  assert.equal(await updateEnd(), 'Firmware updated', await errorShown());
  // The board came back with the image just written (the simulated firmware's version is the
  // start of the image's SHA-256).
  const back = await waitFor('where the board is', boardWhere);
  assert.equal(back.text, `Board back: firmware image-${sha.slice(0, 16)} (before: 2.0.1)`);
  assert.deepEqual(back.buttons, []);
  assert.match(await text('.progress-panel .progress-facts'), /^Veltra Lite SIM0002 at USB 1-2 · Firmware from bench-fw\.bin$/);
  await screenshot('bench-firmware-board-back-1120x760');
  const seen = await app.session.executeScript('clearInterval(window.__watch); return [...window.__seenInUpdateMode]');
  assert.equal(seen.includes('1-1'), false, `the first board never went into update mode: ${seen}`);
  assert.match(await text('.update-log'), new RegExp(`Veltra Lite SIM0002 at USB 1-2 .* ${imagePath.replace(/[.]/g, '\\.')} .* SHA-256 ${sha} .* updated · board back: firmware image-${sha.slice(0, 16)}`));
  await show('device');
  await waitFor('the first board still running', async () => /Running|Firmware/.test(await rowText('hid:/dev/hidraw-bench0')), 15000);
});

test('a board left in update mode is restarted normally', async () => {
  await show('device');
  await click(`${row('uboot:1-4')} button`);
  await waitFor('the board running again', async () =>
    (await count(row('hid:/dev/hidraw-bench3'))) === 1 && (await count(row('uboot:1-4'))) === 0, 20000)
    .catch(async (error) => {
      throw new Error(`${error.message}; shown: ${await text('.device-screen')}`);
    });
});

test('an update that fails while erasing says so in plain words and where the board is; Restart normally brings it back', async () => {
  // The board refuses the first 64 KiB erase, as a board does when asked beyond its flash.
  await sim('sim_usb_inject', { board: 'second', fault: 'csw_status', opcode: '0xfb00' });
  const question = await updateFromFile(blockImagePath, '1-2');
  assert.match(question, /Veltra Lite SIM0002 at USB 1-2/);
  assert.equal(await updateEnd(), 'Firmware update failed');
  assert.equal(await text('.progress-panel .error-text'), 'command 0xfb00 failed, CSW status 1');
  const hint = await text('.progress-panel .error-hint');
  assert.match(hint, /refused to erase its flash/);
  assert.doesNotMatch(hint, /not touched/);
  const where = await waitFor('where the board is', boardWhere);
  assert.match(where.text, /^The board is in update mode at USB 1-2\. Its flash was partly erased or written/);
  assert.deepEqual(where.buttons, ['Restart normally', 'Update again']);
  await screenshot('bench-firmware-failed-update-mode-1120x760');

  await click('.progress-panel .board-where button');
  await waitFor('the board running again', async () =>
    /^The board is running again at USB 1-2\./.test((await boardWhere())?.text ?? ''), 20000);
  await show('device');
  await waitFor('its row running', async () => /Running|Firmware/.test(await rowText('hid:/dev/hidraw-bench1')), 15000);
  assert.equal(await count(row('uboot:1-2')), 0);
});

test('a board left in update mode is updated from its row: a clean form, named by the board that ran there, back with its new version', async () => {
  await sim('sim_usb_inject', { board: 'second', fault: 'csw_status', opcode: '0xfb00' });
  await updateFromFile(blockImagePath, '1-2');
  assert.equal(await updateEnd(), 'Firmware update failed');
  await waitFor('the board in update mode', async () => (await boardWhere())?.buttons.length === 2);

  await show('device');
  await waitFor('its update-mode row', async () => (await count(`${row('uboot:1-2')} button`)) === 2, 15000);
  await app.session.executeScript(`[...document.querySelectorAll(${JSON.stringify(`${row('uboot:1-2')} button`)})]
    .find((b) => b.textContent.startsWith('Update firmware')).click()`);
  await waitFor('the firmware screen', async () => (await app.session.executeScript('return location.hash')) === '#firmware');
  // A new update: the form, not the last one's result.
  assert.equal(await $('.progress-panel').then((p) => p.isDisplayed()), false);
  assert.equal(await $('.firmware-form').then((f) => f.isDisplayed()), true);
  const target = await app.session.executeScript(
    "const s = document.querySelector('#fw-target'); return { value: s.value, label: s.selectedOptions[0].textContent }");
  assert.deepEqual(target, { value: '1-2', label: 'Veltra Lite SIM0002 at USB 1-2 · in update mode' });
  await screenshot('bench-firmware-new-update-1120x760');

  await $('.firmware-form button[type=submit]').then((b) => b.click());
  const question = await confirm();
  assert.match(question, /Veltra Lite SIM0002 at USB 1-2 \(in update mode\)/);
  assert.equal(await updateEnd(), 'Firmware updated', await errorShown());
  const back = await waitFor('where the board is', boardWhere);
  assert.equal(back.text, `Board back: firmware image-${sha256(blockImage).slice(0, 16)}`);
  const log = await text('.update-log');
  assert.match(log.trim().split('\n').at(-1), /^.* · Veltra Lite SIM0002 at USB 1-2 · .*bench-fw-70k\.bin · .* · updated · board back: firmware image-/);
  assert.doesNotMatch(log, /UBOOT1\.00/);
});

test('a file whose name is not UTF-8 is chosen in the dialog and flashed', async () => {
  // Latin-1 "café": no JSON string holds the byte 0xE9 itself, yet the path the page hands back
  // must lead to this very file.
  const file = Buffer.concat([Buffer.from(`${scratch}/caf`), Buffer.from([0xe9]), Buffer.from('-fw.bin')]);
  writeFileSync(file, image);
  await newUpdate();
  await $('#fw-source-file').then((r) => r.click());
  writeFileSync(answerFile, Buffer.concat([file, Buffer.from('\n')]));
  await $('.drop-zone button').then((b) => b.click());
  await waitFor('the chosen file shown', async () => (await text('.file-info')).includes('caf\uFFFD-fw.bin'));
  await chooseBoard('1-2');
  await $('.firmware-form button[type=submit]').then((b) => b.click());
  await confirm();
  assert.equal(await updateEnd(), 'Firmware updated', await errorShown());
  const back = await waitFor('where the board is', boardWhere);
  assert.equal(back.text.startsWith(`Board back: firmware image-${sha256(image).slice(0, 16)}`), true, back.text);
});

test('a download is a stage of its own with its bytes', async () => {
  await show('firmware');
  if (await $('.progress-panel').then((p) => p.isDisplayed())) {
    await $('.progress-panel .actions button').then((b) => b.click());
  }
  await $('#fw-source-url').then((r) => r.click());
  const { port } = server.address();
  const url = await $('#fw-url');
  await url.clear();
  await url.sendKeys(`http://127.0.0.1:${port}/slow.bin`);
  const sha = await $('#fw-sha256');
  await sha.clear();
  await sha.sendKeys(createHash('sha256').update(slowImage).digest('hex'));
  await $('.firmware-form button[type=submit]').then((b) => b.click());
  await confirm();
  const during = await waitFor('the download under way', async () => {
    const seen = await app.session.executeScript(
      "return { transfer: document.querySelector('.transfer').textContent," +
      " stage: document.querySelector('.progress-panel .stage.active')?.textContent ?? '' }");
    return /^Downloaded [\d.]+ KiB of 512\.0 KiB/.test(seen.transfer) ? seen : null;
  }, 15000);
  assert.match(during.stage, /Downloading/);
  await screenshot('bench-download-1120x760', 100);
  assert.equal(await updateEnd(), 'Firmware updated', await errorShown());
  const first = await app.session.executeScript("return document.querySelector('.stage').className");
  assert.match(first, / done$/);
});

test('screenshots of the bench at 900 x 600', { skip: !process.env.VELTRA_SCREENSHOTS }, async () => {
  execFileSync('xdotool', ['windowsize', app.window, '900', '600']);
  await show('device');
  await screenshot('bench-two-boards-900x600', 1200);
  await show('firmware');
  await screenshot('bench-firmware-900x600', 1200);
});

test('the console and the telemetry are saved where the save dialog says', async () => {
  await show('console');
  const log = path.join(scratch, 'session.log');
  writeFileSync(answerFile, `${log}\n`);
  await click('.console-screen .actions button:last-of-type');
  await waitFor('the saved message', async () => (await text('.console-screen .feedback')) === `Saved to ${log}`);
  assert.match(readFileSync(log, 'utf8'), /board (dis)?connected/);

  await show('telemetry');
  await waitFor('a few samples', async () => (await text('.telemetry-screen .figures')).includes('%'), 15000);
  const csv = path.join(scratch, 'telemetry.csv');
  writeFileSync(answerFile, `${csv}\n`);
  await click('.telemetry-screen .screen-head .actions > button:last-child');
  await waitFor('the saved message', async () => /^Saved \d+ samples to /.test(await text('.telemetry-screen .feedback')));
  const lines = readFileSync(csv, 'utf8').trim().split('\n');
  assert.equal(lines[0], 'time,cpu_clk_mhz,cpu_usage_percent,curr_task,volume,total_ram_kb,free_ram_kb,used_ram_kb,min_free_ram_kb,uptime_sec,top_task');
  assert.ok(lines.length > 1, 'samples follow the header');

  // No answer: the user cancelled; nothing is written and nothing claimed.
  await click('.telemetry-screen .screen-head .actions > button:last-child');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(existsSync(answerFile), false);
});

test('the menu opens with its mnemonic, and Ctrl+Q quits when nothing runs', async () => {
  const pid = windowPid(app.window);
  execFileSync('xdotool', ['windowfocus', '--sync', app.window]);
  // Alt+F opens the Firmware menu; U is its Update Firmware… item.
  await show('device');
  execFileSync('xdotool', ['key', '--window', app.window, 'alt+f']);
  await new Promise((resolve) => setTimeout(resolve, 300));
  execFileSync('xdotool', ['key', 'u']);
  await waitFor('the firmware screen from the menu', async () =>
    (await app.session.executeScript('return location.hash')) === '#firmware');
  execFileSync('xdotool', ['key', '--window', app.window, 'ctrl+q']);
  await waitFor('the app to end', () => processEnded(pid), 15000);
});

test('twins are told apart in the board choice and the confirmation', async () => {
  await app.close();
  app = await startApp({
    args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])],
    env: { VELTRA_SIM_SCENARIO: new URL('../../src/sim/scenarios/twins.json', import.meta.url).pathname },
  });
  await waitFor('the UI', async () => (await count('nav')) === 1);
  await show('firmware');
  const options = () => app.session.executeScript(
    "return [...document.querySelectorAll('#fw-target option')].map((o) => o.textContent)");
  assert.deepEqual(await waitFor('both boards with the connected one’s version', async () => {
    const seen = await options();
    return seen.length === 2 && seen[0].includes('firmware') ? seen : null;
  }, 30000), ['Veltra Lite SIM0001 at USB 1-1 · firmware 1.4.2 · connected', 'Veltra Lite SIM0002 at USB 1-2']);
  await $('#fw-url').then((u) => u.sendKeys('https://fw.example.com/lite.bin'));
  await $('#fw-sha256').then((u) => u.sendKeys('ab'.repeat(32)));
  for (const [location, name, other] of [['1-1', 'SIM0001 at USB 1-1', 'SIM0002'], ['1-2', 'SIM0002 at USB 1-2', 'SIM0001']]) {
    await chooseBoard(location);
    await $('.firmware-form button[type=submit]').then((b) => b.click());
    await waitFor('the confirmation', async () => (await count('dialog[open]')) === 1);
    const board = await text('dialog[open] .confirm-facts dd');
    assert.match(board, new RegExp(`^Veltra Lite ${name}`));
    assert.doesNotMatch(board, new RegExp(other));
    if (location === '1-2') await screenshot('bench-twins-confirmation-1120x760');
    await $('dialog[open] button[value=cancel]').then((b) => b.click());
    await waitFor('the confirmation closed', async () => (await count('dialog[open]')) === 0);
  }
});
