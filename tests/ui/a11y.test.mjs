// Keyboard and screen-reader checks of the real window (a11y_scenario.json: a running board, one
// this user may not open and one in update mode). axe-core, injected into the page over
// WebDriver, audits every screen and the confirmations in the light and the dark variant: no
// critical or serious violation. A Tab walk, forwards and backwards, reaches every control of
// every screen and is held nowhere. Every violation axe reports (of any impact) is printed as a
// diagnostic of the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { startApp, pageOf, waitFor, axeViolations, darkDesktop } from '../e2e/harness.mjs';

const { Key } = createRequire(new URL('../e2e/harness.mjs', import.meta.url))('selenium-webdriver');

const uiDir = process.env.VELTRA_UI_DIR;
const SCREENS = ['device', 'console', 'telemetry', 'firmware', 'diagnostics', 'app-update', 'about'];
const BLOCKING = new Set(['critical', 'serious']);
let app;

let $, count, click, show;
const settle = (ms = 300) => new Promise((resolve) => setTimeout(resolve, ms));

async function launch(env = {}) {
  await app?.close();
  app = await startApp({
    args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])],
    env: { VELTRA_SIM_SCENARIO: new URL('./a11y_scenario.json', import.meta.url).pathname, ...env },
  });
  ({ $, count, click, show } = pageOf(app));
  await waitFor('the UI', async () => (await count('nav')) === 1);
  execFileSync('xdotool', ['windowsize', app.window, '1120', '760']);
}

// Brings the page into the states worth auditing: the board in update mode listed, a
// permission problem on the device screen, a diagnostic report, console output.
async function prepare() {
  await show('device');
  await waitFor('the board in update mode', async () => (await count('table.devices tr[data-key="uboot:1-2"]')) === 1, 20000);
  await waitFor('the locked board listed', async () =>
    (await count('table.devices tr[data-path="/dev/hidraw-a11y2"] button:not([disabled])')) === 1, 20000);
  await click('table.devices tr[data-path="/dev/hidraw-a11y2"] button');
  await waitFor('the permission notice', async () => (await count('.device-screen .access-notice:not([hidden])')) === 1);
  await show('diagnostics');
  await click('.diagnostics-screen button.primary');
  await waitFor('the report', async () =>
    (await app.session.executeScript("return document.querySelector('.report').textContent")) !== 'No report yet.', 20000);
  await show('console');
  // The refused connect closed the open board: the running board is connected again, as a user
  // would, with its row's button.
  await show('device');
  await waitFor('the running board connected', async () => {
    await app.session.executeScript(
      "document.querySelector('table.devices tr[data-path=\"/dev/hidraw-a11y0\"] button:not([disabled])')?.click()");
    return (await app.session.executeScript(
      "return document.querySelector('header .pill[role=status]').dataset.connection")) === 'connected';
  }, 20000);
  await show('console');
  await app.call((bridge) => bridge.invoke('send_cmd', { cmd: 'help' }));
}

// Audits what the page shows now; returns the violations that block, and prints them all.
async function audit(t, what) {
  const violations = await axeViolations(app);
  for (const v of violations) {
    t.diagnostic(`${what}: ${v.impact} ${v.id} (${v.help}): ${v.nodes.map((n) => n.target).join(' | ')}`);
  }
  return violations.filter((v) => BLOCKING.has(v.impact)).map((v) => `${what}: ${v.id} ${JSON.stringify(v.nodes)}`);
}

// Every screen, and the two confirmations that end in a risky button.
async function auditEverything(t, theme) {
  const blocking = [];
  for (const screen of SCREENS) {
    await show(screen);
    await settle(600);
    blocking.push(...(await audit(t, `${theme} ${screen}`)));
  }
  await show('device');
  await click('.device-screen .actions.left button');
  await waitFor('the restart confirmation', async () => (await count('dialog[open]')) === 1);
  blocking.push(...(await audit(t, `${theme} restart confirmation`)));
  await click('dialog[open] button[value=cancel]');
  await waitFor('the confirmation to close', async () => (await count('dialog[open]')) === 0);

  await show('firmware');
  await app.session.executeScript(`
    const set = (css, value) => { const e = document.querySelector(css); e.value = value; e.dispatchEvent(new Event('input', { bubbles: true })); };
    set('#fw-url', 'http://127.0.0.1:9/fw.bin');
    set('#fw-sha256', '${'ab'.repeat(32)}');`);
  await click('.firmware-form button[type=submit]');
  await waitFor('the update confirmation', async () => (await count('dialog[open]')) === 1);
  blocking.push(...(await audit(t, `${theme} firmware confirmation`)));
  await click('dialog[open] button[value=cancel]');
  await waitFor('the confirmation to close', async () => (await count('dialog[open]')) === 0);
  return blocking;
}

before(async () => {
  await launch();
  await prepare();
});

after(async () => {
  await app?.close();
});

// The controls a Tab walk must reach on the screen shown: everything focusable in the tab order
// that is visible and enabled. A group with arrow keys is one stop: the navigation and the time
// window keep the others out of the tab order, a group of radio buttons is its chosen one.
const EXPECTED = `
  const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const otherRadio = (e) => e.type === 'radio' && !e.checked &&
    document.querySelector(\`input[type=radio][name="\${e.name}"]:checked\`) !== null;
  return [...document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
    .filter((e) => e.tabIndex >= 0 && !e.disabled && visible(e) && !otherRadio(e) && !e.closest('[inert], [aria-hidden=true]'))
    .map(window.__describe);`;

// A name for a control that survives the redraw of its row.
const DESCRIBE = `
  window.__describe = (e) => {
    if (!e || e === document.body) return 'body';
    const row = e.closest('tr');
    const name = e.id || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 60) || e.getAttribute('type') || '';
    return \`\${row ? row.dataset.key + ' ' : ''}\${e.tagName.toLowerCase()}:\${name}\`;
  };`;

// Presses Tab (or Shift+Tab) from the screen's navigation button until every expected control
// was reached; answers the order reached and the controls that held the focus.
async function tabWalk(backwards) {
  await app.session.executeScript(`${DESCRIBE}; document.querySelector('nav button[aria-current=page]').focus();`);
  const expected = await app.session.executeScript(EXPECTED);
  const reached = [await app.session.executeScript('return window.__describe(document.activeElement)')];
  const held = [];
  const key = backwards ? Key.chord(Key.SHIFT, Key.TAB) : Key.TAB;
  for (let step = 0; step < expected.length + 8 && !expected.every((e) => reached.includes(e)); step++) {
    await app.session.actions({ async: true }).sendKeys(key).perform();
    const now = await app.session.executeScript('return window.__describe(document.activeElement)');
    if (now === reached[reached.length - 1]) held.push(now);
    reached.push(now);
  }
  return { missed: expected.filter((e) => !reached.includes(e)), held, reached };
}

test('a Tab walk reaches every control of every screen, forwards and backwards, and is held nowhere', async () => {
  for (const screen of SCREENS) {
    await show(screen);
    await settle();
    for (const backwards of [false, true]) {
      const { missed, held, reached } = await tabWalk(backwards);
      const walk = `${screen} ${backwards ? 'Shift+Tab' : 'Tab'}: ${reached.join(' > ')}`;
      assert.deepEqual(missed, [], walk);
      assert.deepEqual(held, [], walk);
    }
  }
});

test('the console: the command field and Send are reached from the top, and the terminal is no tab stop', async () => {
  await show('console');
  const terminalInput = await app.session.executeScript("return document.querySelector('.xterm-helper-textarea').tabIndex");
  assert.equal(terminalInput, -1);
  // A click into the terminal puts the focus there; Tab and Shift+Tab leave it.
  await $('.terminal-frame').then((frame) => frame.click());
  for (const key of [Key.TAB, Key.chord(Key.SHIFT, Key.TAB)]) {
    await app.session.executeScript("document.querySelector('.xterm-helper-textarea').focus()");
    await app.session.actions({ async: true }).sendKeys(key).perform();
    const now = await app.session.executeScript('return document.activeElement.className');
    assert.notEqual(now, 'xterm-helper-textarea', 'Tab leaves the terminal');
  }
  // The board's answers can be reviewed line by line with a screen reader.
  const history = await waitFor('the answer in the console history', async () => {
    const lines = await app.session.executeScript(
      "return [...document.querySelectorAll('.console-screen [role=region] li')].map((li) => li.textContent)");
    return lines.some((l) => l.startsWith('commands:')) ? lines : null;
  });
  assert.ok(history.length > 0);
});

test('row buttons are named by their visible text and described by their board', async () => {
  await show('device');
  const buttons = await app.session.executeScript(`
    return [...document.querySelectorAll('table.devices tbody button')].map((b) => ({
      text: b.textContent, label: b.getAttribute('aria-label'),
      description: (b.getAttribute('aria-describedby') ?? '').split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join(' '),
    }))`);
  const restart = buttons.find((b) => b.text === 'Restart normally');
  assert.ok(restart, JSON.stringify(buttons));
  for (const b of buttons) {
    assert.equal(b.label, null, `${b.text}: the visible text is its name`);
    assert.match(b.description, /USB 1-\d/, `${b.text}: described by its board`);
  }
  assert.match(restart.description, /at USB 1-2, in update mode$/);
  assert.equal(await app.session.executeScript(
    "return document.querySelector('table.devices thead th:last-child').textContent"), 'Actions');
});

test('axe-core finds no critical or serious violation on any screen, light and dark', async (t) => {
  const blocking = await auditEverything(t, 'light');
  await launch(darkDesktop());
  assert.equal(await app.session.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
  await prepare();
  blocking.push(...(await auditEverything(t, 'dark')));
  assert.deepEqual(blocking, []);
});
