// The real window under Xvfb, driven through WebKitWebDriver: one app start for all checks,
// ending with Quit from the menu.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import {
  startApp, recordingDesktop, waitFor, windowProperty, windowGeometry, windowPid, useMenu,
  processEnded, fixtureDir,
} from './harness.mjs';

let app;
let desktop;
let foreign;           // a loopback web server standing for any other site
const foreignRequests = [];

before(async () => {
  foreign = http.createServer((request, response) => {
    foreignRequests.push(request.url);
    response.setHeader('Content-Type', 'text/html');
    response.end('<script>window.webkit.messageHandlers.veltra.postMessage(' +
                 '{kind:"invoke",command:"send_cmd",args:{cmd:"from a foreign frame"}})</script>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  desktop = recordingDesktop();
  app = await startApp({ args: ['--ui-dir', fixtureDir], env: desktop.env });
  await waitFor('the test page', async () =>
    (await app.session.executeScript('return document.getElementById("status")?.textContent')) ===
        'ready');
});

after(async () => {
  await app?.close();
  foreign?.close();
});

test('the window has the configured title, size, minimum size and icon', () => {
  assert.match(windowProperty(app.window, 'WM_NAME'), /= "Veltra Connect"$/m);
  assert.match(windowProperty(app.window, '_NET_WM_NAME'), /= "Veltra Connect"$/m);
  const { width, height } = windowGeometry(app.window);
  assert.deepEqual({ width, height }, { width: 1120, height: 760 });
  assert.match(windowProperty(app.window, 'WM_NORMAL_HINTS'), /minimum size: 900 by 600/);
  assert.doesNotMatch(windowProperty(app.window, 'WM_NORMAL_HINTS'), /maximum size/);
  assert.match(windowProperty(app.window, '_NET_WM_ICON'), /Icon \(32 x 32\)/);
});

test('the page comes from the app\'s own scheme', async () => {
  assert.equal(await app.session.getCurrentUrl(), 'veltra://app/index.html');
  assert.equal(await app.session.executeScript('return window.isSecureContext'), true);
  // Even when the app starts without a locale ("C"), the page gets a real language tag.
  assert.match(await app.session.executeScript('return navigator.language'), /^[a-z]{2,3}(-\w+)?$/);
});

test('commands answer the page; shell errors arrive as rejection strings', async () => {
  assert.deepEqual(await app.call((b) => b.invoke('send_cmd', { cmd: 'ver' })), { ok: null });
  assert.deepEqual(await app.call((b) => b.invoke('Send_Cmd', { cmd: 'ver' })),
                   { err: 'Command Send_Cmd not found' });
  assert.deepEqual(await app.call((b) => b.invoke('connect_hid', {})), {
    err: 'invalid args `path` for command `connect_hid`: command connect_hid missing required key path',
  });
  const wrongType = await app.call((b) => b.invoke('connect_hid', { path: 5 }));
  assert.equal(typeof wrongType.err, 'string');
  assert.match(wrongType.err, /^invalid args `path` for command `connect_hid`: /);
});

test('a message nested too deep is refused before it is parsed', async () => {
  const answer = await app.session.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const args = '{"cmd":' + '['.repeat(50000) + ']'.repeat(50000) + '}';
    window.webkit.messageHandlers.veltra
      .postMessage('{"kind":"invoke","command":"send_cmd","args":' + args + '}')
      .then((reply) => done(String(reply)), (error) => done(String(error)));`);
  assert.match(answer, /invalid IPC message: nested deeper than 64 levels/);
  assert.deepEqual(await app.call((b) => b.invoke('send_cmd', { cmd: 'ver' })), { ok: null });
});

test('facility calls follow the grants', async () => {
  // Member order as the page sees it (WebDriver's own transfer does not keep it).
  const info = await app.call(async (b) => {
    const value = await b.facility('core', 'app_info');
    return { keys: Object.keys(value), identifier: value.identifier };
  });
  assert.deepEqual(info.ok.keys,
                   ['name', 'version', 'identifier', 'bundle_type', 'firmware_key', 'loader_image']);
  assert.equal(info.ok.identifier, 'com.veltra.connect');
  const state = await app.call((b) => b.facility('core', 'window_state'));
  assert.equal(state.ok.title, 'Veltra Connect');
  assert.equal(state.ok.resizable, true);
  assert.deepEqual(await app.call((b) => b.facility('opener', 'open_path', { path: '/bin/sh' })),
                   { err: 'facility call not allowed: opener.open_path' });
  assert.deepEqual(await app.call((b) => b.facility('opener', 'open_url', { url: 'file:///etc/passwd' })),
                   { err: 'not allowed to open `file:///etc/passwd`: scheme `file` is not one of http, https, mailto, tel' });
  // core.emit reaches the page's own listeners through the event path.
  await app.call((b) => b.facility('core', 'emit', { event: 'test-event', payload: { n: 1 } }));
  await waitFor('the emitted event', async () =>
    (await app.session.executeScript('return window.received'))
        .some(([name, payload]) => name === 'test-event' && payload.n === 1));
});

test('links to the web open in the system browser, not in the window', async () => {
  // Real clicks (user gestures): one on a target=_blank link, one on a plain link.
  await app.session.findElement(By.id('external')).click();
  await app.session.findElement(By.id('plain-external')).click();
  await waitFor('the system browser', () => desktop.opened().length >= 2);
  assert.deepEqual(desktop.opened().sort(),
                   ['https://example.org/docs', 'https://example.org/plain']);
  assert.equal(await app.session.getCurrentUrl(), 'veltra://app/index.html');
});

test('a file the page offers for download is saved under its suggested name', async () => {
  await app.session.executeScript(`
    const link = document.createElement('a');
    link.id = 'save';
    link.textContent = 'save';
    link.download = 'veltra-console-test.txt';
    link.href = URL.createObjectURL(new Blob(['transcript\\n'], { type: 'text/plain' }));
    document.body.append(link);`);
  await app.session.findElement(By.id('save')).click();
  const saved = path.join(desktop.downloads, 'veltra-console-test.txt');
  await waitFor('the saved file', () => existsSync(saved) && readFileSync(saved, 'utf8') === 'transcript\n');
  assert.equal(await app.session.getCurrentUrl(), 'veltra://app/index.html');
});

test('both menu items reach the page as events with null', async () => {
  await app.session.executeScript('window.received = []');
  useMenu(app.window, ['Down', 'Return']);                 // Veltra Connect → Check for App Updates…
  useMenu(app.window, ['Right', 'Down', 'Return']);        // Firmware → Update Firmware…
  const received = await waitFor('the menu events', async () => {
    const events = await app.session.executeScript('return window.received');
    return events.length >= 2 ? events : null;
  });
  assert.deepEqual(received, [['menu-check-app-update', null], ['menu-update-firmware', null]]);
});

test('a page that loads later still learns the current device status', async () => {
  await app.call((b) => b.facility('core', 'emit', { event: 'device-status', payload: true }));
  await app.call((b) => b.facility('core', 'emit', { event: 'hid-rx-data', payload: 'old' }));
  await app.session.navigate().refresh();
  // The test page listens from its start: the window hands it the current state on load.
  const received = await waitFor('the state on load', async () => {
    const events = await app.session.executeScript('return window.received');
    return events.some(([name, payload]) => name === 'device-status' && payload === true)
      ? events : null;
  });
  // Only states are handed again; a happening is not.
  assert.ok(!received.some(([name]) => name === 'hid-rx-data'), JSON.stringify(received));
  // A listener that registers later gets it from the bridge.
  assert.deepEqual(await app.call((b) => new Promise((resolve) => {
    const unlisten = b.listen('device-status', (payload) => {
      unlisten();
      resolve(payload);
    });
  })), { ok: true });
});

test('a foreign frame never loads, so it can send nothing to the app', async () => {
  const target = `http://127.0.0.1:${foreign.address().port}/`;
  await app.session.get(`veltra://app/frame.html?src=${encodeURIComponent(target)}`);
  await waitFor('the frame page', async () =>
    (await app.session.executeScript('return document.readyState')) === 'complete');
  assert.equal(await app.session.executeScript(
    'return document.getElementById("foreign").contentWindow.location.href'), 'about:blank');
  assert.deepEqual(foreignRequests, []);
  // The app itself may still go anywhere inside its own origin.
  await app.session.get('veltra://app/index.html');
  assert.equal(await app.session.getCurrentUrl(), 'veltra://app/index.html');
});

test('Quit in the menu ends the app', async () => {
  const pid = windowPid(app.window);
  useMenu(app.window, ['Down', 'Down', 'Return']);         // Veltra Connect → Quit
  await waitFor('the app to end', () => processEnded(pid));
});
