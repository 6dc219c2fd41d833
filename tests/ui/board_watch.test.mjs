// The Device screen follows the boards without asking: shown and idle, the page makes no bridge
// call for ten seconds; a board plugged in or taken away in the simulator (sim_ commands) shows
// up in the board table through the native side's "boards-changed" sets, with no listing call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, pageOf, waitFor } from '../e2e/harness.mjs';

const uiDir = process.env.VELTRA_UI_DIR;
const IDLE_MS = 10000;
let app;
let count, show;
const row = (key) => `table.devices tr[data-key="${key}"]`;

// Records every message the page's bridge sends to the native side from now on (commands and
// facility calls alike), by wrapping the channel the bridge posts through.
const recordCalls = () => app.session.executeScript(`
  window.__sentToNative = [];
  const channel = window.webkit.messageHandlers.veltra;
  if (channel.__recorded) return;
  const post = channel.postMessage;
  channel.postMessage = function (text) {
    const message = JSON.parse(text);
    window.__sentToNative.push(message.command ?? message.facility + '.' + message.operation);
    return post.call(this, text);
  };
  channel.__recorded = true;`);
const recordedCalls = () => app.session.executeScript('return window.__sentToNative');
// A simulator command sent through the page's bridge, as the page would (it is recorded too).
const sim = (command, args) => app.call((bridge, c, a) => bridge.invoke(c, a), command, args);

before(async () => {
  app = await startApp({
    args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])],
    env: { VELTRA_SIM_SCENARIO: new URL('../../src/sim/scenarios/quiet.json', import.meta.url).pathname },
  });
  ({ count, show } = pageOf(app));
  await waitFor('the UI', async () => (await count('nav')) === 1);
});

after(async () => {
  await app?.close();
});

test('the Device screen shown and idle makes no bridge call', async () => {
  await show('device');
  await waitFor('the board connected', async () => (await count('table.devices tr[aria-current=true]')) === 1, 15000);
  // What showing the screen and connecting asked has been answered.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await recordCalls();
  await new Promise((resolve) => setTimeout(resolve, IDLE_MS));
  assert.deepEqual(await recordedCalls(), [], `calls over ${IDLE_MS / 1000} s`);
});

test('a board plugged in and taken away shows up without a listing call', async () => {
  await show('device');
  await recordCalls();
  const second = { id: 'second', location: '1-7', interfaces: [{ path: '/dev/hidraw-sim7' }] };
  await sim('sim_attach', { board: second });
  await waitFor('the second board\u2019s row', async () => (await count(row('hid:/dev/hidraw-sim7'))) === 1, 10000);
  await sim('sim_unplug', { board: 'second' });
  await waitFor('the row gone', async () => (await count(row('hid:/dev/hidraw-sim7'))) === 0, 10000);
  await sim('sim_replug', { board: 'second' });
  await waitFor('the row back', async () => (await count(row('hid:/dev/hidraw-sim7'))) === 1, 10000);
  await sim('sim_detach', { board: 'second' });
  await waitFor('the row gone for good', async () => (await count(row('hid:/dev/hidraw-sim7'))) === 0, 10000);
  // The recording works (it saw the test's own calls) and the page asked nothing.
  assert.deepEqual(await recordedCalls(), ['sim_attach', 'sim_unplug', 'sim_replug', 'sim_detach']);
});
