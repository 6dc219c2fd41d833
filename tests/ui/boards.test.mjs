// Identical boards and the board table in the real window (twins_scenario.json): two Veltra Lites
// that differ only in serial number and location, and a board with the longest names, version,
// serial number and location we expect behind three hubs. The header, the table and the console
// tell the twins apart; the table fits its buttons at 1120 × 760 and at 900 × 600; the notice of
// a restart into update mode goes once those boards are back, and a restarting board keeps its
// row. With VELTRA_SCREENSHOTS=<dir> it saves pictures of these states.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startApp, pageOf, waitFor, screenshot as saveScreenshot } from '../e2e/harness.mjs';

const uiDir = process.env.VELTRA_UI_DIR;
const LONG = {
  location: '1-4.2.3.1',
  product: 'Veltra Lite Studio Edition DSP Amplifier',
  serial: 'VLT-2026-12-14-000123456789',
  version: '10.20.300-beta.4+build.20261214.a1b2c3d4',
};
let app;

let $, text, count, click, show;
const screenshot = (name, settleMs) => saveScreenshot(app, name, settleMs);
const row = (key) => `table.devices tr[data-key="${key}"]`;
const header = () => app.session.executeScript("return document.querySelector('header .pill[role=status]').textContent");
const connectedTo = (location, timeoutMs = 15000) => waitFor(`the board at ${location} connected`, async () =>
  (await app.session.executeScript(
    `return document.querySelector('table.devices tr[aria-current=true] td:nth-child(3)')?.textContent`)) === location, timeoutMs);
// Clicks the row's button once it is enabled (a refresh disables it for a moment), until the
// row's board is the connected one.
const switchTo = (key, location) => waitFor(`the switch to ${location}`, async () => {
  await app.session.executeScript(
    `document.querySelector('${row(key)} button:not([disabled])')?.click()`);
  return connectedTo(location, 1000).then(() => true, () => false);
}, 20000);
const consoleLines = () => app.session.executeScript(
  "return [...document.querySelectorAll('.console-screen [role=region] li')].map((li) => li.textContent)");
const sim = (command, args) => app.call((bridge, c, a) => bridge.invoke(c, a), command, args);

before(async () => {
  app = await startApp({
    args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])],
    env: { VELTRA_SIM_SCENARIO: new URL('./twins_scenario.json', import.meta.url).pathname },
  });
  ({ $, text, count, click, show } = pageOf(app));
  await waitFor('the UI', async () => (await count('nav')) === 1);
  execFileSync('xdotool', ['windowsize', app.window, '1120', '760']);
});

after(async () => {
  await app?.close();
});

test('twins are told apart in the header, the board table and the console', async () => {
  await show('device');
  await waitFor('all three boards', async () => (await count('table.devices tbody tr')) === 3, 15000);
  await connectedTo('1-1');
  assert.equal(await header(), 'Connected to Veltra Lite (Brisklane) \u00b7 serial SIM0001 \u00b7 USB 1-1');
  assert.match(await text(row('hid:/dev/hidraw-twin1')), /Veltra Lite[\s\S]*1-1[\s\S]*SIM0001/);
  assert.match(await text(row('hid:/dev/hidraw-twin2')), /Veltra Lite[\s\S]*1-2[\s\S]*SIM0002[\s\S]*Switch to/);
  await waitFor('the firmware version', async () => /Firmware 1\.4\.2/.test(await text('.device-detail')));
  await screenshot('twins-1120x760');

  await switchTo('hid:/dev/hidraw-twin2', '1-2');
  await waitFor('the header naming the second twin', async () =>
    (await header()) === 'Connected to Veltra Lite (Brisklane) \u00b7 serial SIM0002 \u00b7 USB 1-2');
  // The console names both: the one that went and the one that came.
  await show('console');
  const lines = await waitFor('the connection lines', async () => {
    const all = await consoleLines();
    return all.some((l) => l === 'board connected: Veltra Lite SIM0002 at USB 1-2') ? all : null;
  }).catch(async (error) => {
    throw new Error(`${error.message}: ${(await consoleLines()).join(' | ')}`);
  });
  assert.ok(lines.some((l) => l === 'board disconnected: Veltra Lite SIM0001 at USB 1-1'), lines.join('\n'));
  // The terminal shows the same lines.
  const rows = await app.session.executeScript(
    "return [...document.querySelectorAll('.xterm-rows > div')].map((d) => d.textContent).join('\\n')");
  assert.match(rows, /board connected: Veltra Lite SIM0002 at USB 1-2/);
});

test('USB diagnostics show a block per board, headed by its location and serial number, with its verdict', async () => {
  await show('diagnostics');
  await click('.diagnostics-screen button.primary');
  const blocks = await waitFor('the report', async () => {
    const found = await app.session.executeScript(
      "return [...document.querySelectorAll('.report .report-block')].map((b) => ({ where: b.querySelector('h2')?.textContent, verdict: b.querySelector('.verdict')?.textContent }))");
    return found.length > 0 ? found : null;
  }, 20000);
  const where = blocks.map((b) => b.where);
  for (const twin of ['USB 1-1, serial number SIM0001', 'USB 1-2, serial number SIM0002']) assert.ok(where.includes(twin), where.join(' | '));
  assert.ok(blocks.every((b) => /^Verdict: /.test(b.verdict)), JSON.stringify(blocks));
  // Nothing scrolls sideways, however long a line is.
  assert.equal(await app.session.executeScript(
    "const r = document.querySelector('.report'); return r.scrollWidth <= r.clientWidth"), true);
  await screenshot('diagnostics-twins-1120x760');
});

// Everything in the table stays inside it: no button is cut or wider than its text, none sticks
// out of its cell or of the table's frame, and the frame does not scroll sideways. Cells that
// end in an ellipsis carry their whole text as the title.
async function tableLayout() {
  return app.session.executeScript(`
    const wrap = document.querySelector('.device-screen .table-wrap');
    const frame = wrap.getBoundingClientRect();
    const problems = [];
    if (wrap.scrollWidth > wrap.clientWidth) problems.push(\`the table scrolls sideways: \${wrap.scrollWidth} > \${wrap.clientWidth}\`);
    for (const button of wrap.querySelectorAll('tbody button')) {
      const box = button.getBoundingClientRect();
      const cell = button.closest('td').getBoundingClientRect();
      const name = button.textContent;
      if (button.scrollWidth > button.clientWidth) problems.push(\`"\${name}" is cut: \${button.scrollWidth} > \${button.clientWidth}\`);
      if (box.left < cell.left || box.right > cell.right) problems.push(\`"\${name}" leaves its cell: \${box.left}-\${box.right} in \${cell.left}-\${cell.right}\`);
      if (box.left < frame.left || box.right > frame.right || box.bottom > frame.bottom) problems.push(\`"\${name}" leaves the table\`);
    }
    for (const cell of wrap.querySelectorAll('tbody td:not(.row-action)')) {
      if (cell.offsetParent === null || cell.scrollWidth <= cell.clientWidth) continue;
      if (!cell.title.includes(cell.querySelector('.product')?.textContent ?? cell.textContent.trim()))
        problems.push(\`"\${cell.textContent}" is cut without its title\`);
    }
    const buttons = [...wrap.querySelectorAll('tbody button')].map((b) => b.textContent);
    return { problems, buttons };`);
}

test('the board table fits its buttons with the longest names at 1120 x 760 and 900 x 600', async () => {
  await show('device');
  // The long board connected: its state shows the long version; the twins offer "Switch to".
  await switchTo('hid:/dev/hidraw-long-name-of-a-board-behind-three-hubs', LONG.location);
  await waitFor('the long version', async () => (await text('.device-detail')).includes(LONG.version));
  // The second twin in update mode: its row has both actions.
  await sim('trigger_dfu', { device: '1-2' });
  await waitFor('the second twin in update mode', async () => (await count(row('uboot:1-2'))) === 1, 15000);
  // In update mode the row still names the board it was, with its serial number.
  assert.match(await text(row('uboot:1-2')), /Veltra Lite[\s\S]*UBOOT1\.00[\s\S]*1-2[\s\S]*SIM0002/);
  assert.match(await text(`${row('hid:/dev/hidraw-long-name-of-a-board-behind-three-hubs')} td.board-state`), new RegExp(LONG.version.replace(/[.+]/g, '\\$&')));
  for (const [width, height] of [[1120, 760], [900, 600]]) {
    execFileSync('xdotool', ['windowsize', app.window, String(width), String(height)]);
    await waitFor(`the page at ${width} px`, async () =>
      (await app.session.executeScript('return window.innerWidth')) === width, 5000);
    const { problems, buttons } = await tableLayout();
    assert.deepEqual(problems, [], `at ${width} x ${height}`);
    assert.deepEqual(buttons.sort(), ['Restart normally', 'Switch to', 'Update firmware\u2026'], `at ${width} x ${height}`);
    await screenshot(`device-update-mode-${width}x${height}`, 800);
  }
  execFileSync('xdotool', ['windowsize', app.window, '1120', '760']);
  await click(`${row('uboot:1-2')} button`);
  await waitFor('the second twin running again', async () => (await count(row('hid:/dev/hidraw-twin2'))) === 1, 20000);
});

test('the notice of a restart into update mode goes once the boards are back; restarting boards keep their rows', async () => {
  // Slow restarts, so that the lists are looked at while the boards are away.
  for (const board of ['twin1', 'twin2', 'long']) {
    await sim('sim_usb_configure', { board, usb: { reenumerate_delay_ms: 1500, boot_delay_ms: 2500 } });
  }
  await show('device');
  await waitFor('three running boards', async () => (await count('table.devices tbody tr[data-path]')) === 3, 15000);
  // Whether the page ever said that no board is there, and whether a restarting row was shown.
  await app.session.executeScript(`
    window.__seen = { empty: false, restarting: false };
    const look = () => {
      const empty = document.querySelector('.device-screen .empty');
      if (empty && !empty.hidden) window.__seen.empty = true;
      if (document.querySelector('table.devices tr[data-away]')) window.__seen.restarting = true;
    };
    window.__watcher = new MutationObserver(look);
    window.__watcher.observe(document.querySelector('.device-screen'), { subtree: true, childList: true, attributes: true, characterData: true });`);

  await click('.device-screen .actions.left button');
  await waitFor('the confirmation', async () => (await count('dialog[open]')) === 1);
  await $('dialog[open] button[value=confirm]').then((b) => b.click());
  const report = /^3 boards are now in update mode \(USB 1-1, USB 1-2, USB 1-4\.2\.3\.1\)/;
  await waitFor('the report of the restart', async () => report.test(await text('.device-screen .restart-report')), 20000);
  await show('diagnostics');
  assert.match(await text('.diagnostics-screen [role=status]'), report);
  await show('device');

  // Each board back to its firmware; the report names those still in update mode.
  for (const location of ['1-1', '1-2', LONG.location]) {
    await waitFor(`a button for ${location}`, async () => (await count(`${row(`uboot:${location}`)} button:not([disabled])`)) > 0, 20000);
    await click(`${row(`uboot:${location}`)} button`);
    await waitFor(`${location} restarting`, async () => (await count(row(`uboot:${location}`))) === 0, 20000);
    if (location === '1-1') {
      await waitFor('the report naming the two left', async () =>
        /^2 boards are now in update mode \(USB 1-2, USB 1-4\.2\.3\.1\)/.test(await text('.device-screen .restart-report')));
    }
  }
  assert.equal(await text('.device-screen .restart-report'), '');
  await waitFor('all three boards running', async () => (await count('table.devices tbody tr[data-path]')) === 3, 30000);
  await show('diagnostics');
  assert.equal(await text('.diagnostics-screen [role=status]'), '');
  const seen = await app.session.executeScript('window.__watcher.disconnect(); return window.__seen');
  assert.deepEqual(seen, { empty: false, restarting: true });
});
