// The window while a firmware update runs: its question before quitting goes by itself when the
// update ends (the app stays, the user sees the result), and quitting is free again after it;
// hang-ups (a closing terminal sends more than one) let the update finish before the app ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startApp, waitFor, windowPid, processEnded, findWindow } from '../e2e/harness.mjs';

const { By } = createRequire(new URL('../e2e/harness.mjs', import.meta.url))('selenium-webdriver');

const uiDir = process.env.VELTRA_UI_DIR;
let app;
let image;

before(async () => {
  image = path.join(mkdtempSync(path.join(tmpdir(), 'veltra-quit-')), 'fw.bin');
  writeFileSync(image, Buffer.alloc(384 * 1024, 0x3c));
});

async function start() {
  app = await startApp({ args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])] });
  await waitFor('the UI', async () => (await app.session.findElements(By.css('nav'))).length === 1);
}

after(async () => {
  await app?.close();
});

// Starts an update from the page without waiting for it (its answer is kept on the page) and
// returns once the board is being written; small write blocks keep it running for a while.
async function startWriting() {
  await app.call((bridge) => bridge.invoke('sim_usb_configure', { usb: { write_size: 64 } }));
  await app.call((bridge, file) => {
    window.updateAnswer = null;
    bridge.invoke('flash_firmware_file', { path: file, nonce: '', sha256: '' })
      .then(() => { window.updateAnswer = 'ok'; }, (error) => { window.updateAnswer = String(error); });
  }, image);
  await waitFor('the board being written', async () => {
    const { ok } = await app.call((bridge) => bridge.invoke('sim_usb_state', {}));
    return ok?.state === 'uboot' && ok?.commands > 10;
  }, 30000);
}

const updateAnswer = () => app.session.executeScript('return window.updateAnswer');

const quitQuestion = () => findWindow('^Quit Veltra Connect\\?$');

function pressCtrlQ() {
  execFileSync('xdotool', ['windowfocus', '--sync', app.window]);
  execFileSync('xdotool', ['key', 'ctrl+q']);
}

test('the question before quitting goes when the update it warns of ends', async () => {
  await start();
  await startWriting();
  const pid = windowPid(app.window);
  pressCtrlQ();
  await waitFor('the question before quitting', () => quitQuestion(), 10000);
  assert.equal(await updateAnswer(), null, 'the update still runs while the question shows');

  await waitFor('the end of the update', async () => (await updateAnswer()) !== null, 120000);
  assert.equal(await updateAnswer(), 'ok');
  await waitFor('the question to go by itself', () => !quitQuestion(), 5000);
  assert.equal(processEnded(pid), false, 'the app stays, showing the result');

  // Nothing holds the app any more: quitting asks nothing.
  pressCtrlQ();
  await waitFor('the app to end', () => processEnded(pid), 10000);
  assert.equal(quitQuestion(), null);
  await app.close();
});

test('hang-ups during an update let it finish, then the app ends', async () => {
  await start();
  await startWriting();
  const pid = windowPid(app.window);
  process.kill(pid, 'SIGHUP');
  await new Promise((resolve) => setTimeout(resolve, 300));
  process.kill(pid, 'SIGHUP');  // the second one a closing terminal sends
  await new Promise((resolve) => setTimeout(resolve, 700));
  assert.equal(processEnded(pid), false, 'the app waits for the update');
  // The board is still written to the end; the app ends by itself after it.
  let last = null;
  await waitFor('the app ending by itself', async () => {
    const state = await app.call((bridge) => bridge.invoke('sim_usb_state', {})).catch(() => null);
    if (state?.ok) last = state.ok;
    return processEnded(pid);
  }, 120000);
  assert.ok(last && last.commands > 10, 'the board was being written until the end');
  assert.equal(last.unerased_writes, 0);
});
