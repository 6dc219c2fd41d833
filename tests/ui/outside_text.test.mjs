// Every text from outside the page reaches the screen as text, never as markup: a board's
// product, maker and serial number, its firmware version, its console lines and the native
// side's error texts, here all written as HTML (hostile_scenario.json). On every screen the
// markup shows as written and no element of it exists in the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, pageOf, waitFor } from '../e2e/harness.mjs';

const uiDir = process.env.VELTRA_UI_DIR;
let app;
let page;

// Elements that the markup would have made, and what its handlers would have recorded.
const madeFromText = () => app.session.executeScript(
  "return { elements: document.querySelectorAll('[data-hostile]').length, ran: window.ran }");
const bodyText = () => app.session.executeScript('return document.body.innerText');
const terminalText = () => app.session.executeScript(
  "return [...document.querySelectorAll('.xterm-rows > div')].map((d) => d.textContent).join('\\n')");

before(async () => {
  app = await startApp({
    args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])],
    env: { VELTRA_SIM_SCENARIO: new URL('./hostile_scenario.json', import.meta.url).pathname },
  });
  page = pageOf(app);
  await waitFor('the UI', async () => (await page.count('nav')) === 1);
  await app.session.executeScript('window.ran = []');
});

after(async () => {
  await app?.close();
});

test('board strings and firmware versions show as written', async () => {
  await page.show('device');
  await waitFor('both boards', async () => (await page.count('table.devices tbody tr')) === 2, 15000);
  await waitFor('the firmware version', async () =>
    (await page.text('.device-detail')).includes('<u data-hostile>9.9</u>'), 15000);
  const shown = await bodyText();
  for (const text of ['<img src=x data-hostile', '<b data-hostile>Maker</b>', '<i data-hostile>S1</i>']) {
    assert.ok(shown.includes(text), `the device screen does not show ${text}`);
  }
  assert.deepEqual(await madeFromText(), { elements: 0, ran: [] });
});

test('an error text of the native side stays text', async () => {
  await page.show('device');
  await page.click('table.devices tr[data-key="hid:/dev/hidraw-refusing"] button');
  // The refusal's text shows in the error box until the next listing, and stays on the
  // board's badge as its tooltip.
  const refusal = 'hidapi error: <svg data-hostile onload="window.ran.push(\'error\')"></svg>device busy';
  await waitFor('the refusal', () => app.session.executeScript(
    "return document.querySelector('.device-screen .badge.warn')?.title ?? ''")
    .then((title) => title.endsWith(refusal)), 15000);
  assert.deepEqual(await madeFromText(), { elements: 0, ran: [] });
});

test('console lines and every other screen keep the markup as text', async () => {
  await page.show('device');
  await waitFor('the marked board connected', async () =>
    (await page.text('.device-status')).includes('<i data-hostile>S1</i>'), 15000);
  await page.show('console');
  await app.call((bridge) => bridge.invoke('send_cmd', { cmd: 'echo <b data-hostile>echoed</b>' }));
  await waitFor('the echo', async () => (await terminalText()).includes('<b data-hostile>echoed</b>'));
  for (const screen of ['telemetry', 'firmware', 'diagnostics']) {
    await page.show(screen);
    assert.deepEqual(await madeFromText(), { elements: 0, ran: [] }, `the ${screen} screen`);
  }
});
