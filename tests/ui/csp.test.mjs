// The page's Content-Security-Policy in the real window with the built UI: the app's scheme sends
// it with every file, index.html carries the same; script that the page did not load from its
// own files never runs (inline, handler attributes, javascript: URLs, eval, remote), nothing
// remote is fetched or embedded, and the app itself still works under it: its screens, calls,
// events and the terminal's and charts' styles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createRequire } from 'node:module';
import { startApp, waitFor } from '../e2e/harness.mjs';

const { By } = createRequire(new URL('../e2e/harness.mjs', import.meta.url))('selenium-webdriver');

const uiDir = process.env.VELTRA_UI_DIR;
let app;
let remote;
const remoteRequests = [];

before(async () => {
  // A loopback server that would hand out script and content to anyone who asked.
  remote = http.createServer((request, response) => {
    remoteRequests.push(request.url);
    response.setHeader('Content-Type', 'text/javascript');
    response.setHeader('Access-Control-Allow-Origin', '*');
    response.end("window.ran.push('remote');");
  });
  await new Promise((resolve) => remote.listen(0, '127.0.0.1', resolve));
  app = await startApp({ args: ['--simulate', ...(uiDir ? ['--ui-dir', uiDir] : [])] });
  await waitFor('the UI', async () => (await app.session.findElements(By.css('nav'))).length === 1);
});

after(async () => {
  await app?.close();
  remote?.close();
});

// Runs `body` (page-side, may await) with the policy violations it causes recorded; resolves
// with {result, violations} once things had time to load and run.
const inPage = (body, ...values) => app.session.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  const violations = [];
  const record = (event) => violations.push(event.effectiveDirective || event.violatedDirective);
  document.addEventListener('securitypolicyviolation', record);
  Promise.resolve((${body})(...Array.from(arguments).slice(0, -1)))
    .then((result) => new Promise((resolve) => setTimeout(() => resolve(result), 500)))
    .then((result) => {
      document.removeEventListener('securitypolicyviolation', record);
      done({ result: result ?? null, violations });
    }, (error) => done({ error: String(error), violations }));`, ...values);

test('every file comes with the policy, and index.html carries the same', async () => {
  const { result } = await inPage(async () => {
    const meta = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
    const page = await fetch('./index.html');
    const script = await fetch(document.querySelector('script[src]').src);
    return {
      meta: meta?.content ?? null,
      page: page.headers.get('Content-Security-Policy'),
      script: script.headers.get('Content-Security-Policy'),
    };
  });
  assert.ok(result.meta, 'index.html has no policy');
  // A meta element cannot carry frame-ancestors; the header adds it.
  assert.equal(result.page, `${result.meta}; frame-ancestors 'none'`);
  assert.equal(result.script, result.page);
  const directives = Object.fromEntries(result.page.split(';').map((d) => d.trim().split(/\s+/))
                                          .map(([name, ...sources]) => [name, sources]));
  assert.deepEqual(directives['default-src'], ["'self'"]);
  assert.deepEqual(directives['script-src'], ["'self'"]);
  assert.deepEqual(directives['object-src'], ["'none'"]);
  assert.deepEqual(directives['frame-ancestors'], ["'none'"]);
});

test('script the page did not load from its own files never runs', async () => {
  const origin = `http://127.0.0.1:${remote.address().port}`;
  const { result, violations, error } = await inPage(async (remoteOrigin) => {
    window.ran = [];
    const add = (html) => {
      const holder = document.createElement('div');
      holder.hidden = true;
      holder.innerHTML = html;
      document.body.append(holder);
      return holder;
    };
    const inline = document.createElement('script');
    inline.textContent = "window.ran.push('inline')";
    document.body.append(inline);
    add('<img src="./index.html" onerror="window.ran.push(\'handler\')">');
    add('<button onclick="window.ran.push(\'click\')">x</button>').querySelector('button').click();
    add('<a href="javascript:window.ran.push(\'url\')">x</a>').querySelector('a').click();
    const refused = [];
    for (const [name, attempt] of [
      ['eval', () => window.eval("window.ran.push('eval')")],
      ['Function', () => new Function("window.ran.push('Function')")()],
      ['setTimeout', () => setTimeout("window.ran.push('setTimeout')", 0)],
    ]) {
      try {
        attempt();
      } catch (e) {
        refused.push(`${name}: ${e.name}`);
      }
    }
    const external = document.createElement('script');
    external.src = `${remoteOrigin}/script.js`;
    document.body.append(external);
    add(`<object data="${remoteOrigin}/object"></object><iframe src="${remoteOrigin}/frame"></iframe>`);
    const fetched = await fetch(`${remoteOrigin}/fetch`).then(() => 'fetched', () => 'refused');
    return { refused, fetched };
  }, origin);
  assert.equal(error, undefined, error);
  assert.deepEqual(await app.session.executeScript('return window.ran'), []);
  assert.deepEqual(result.refused, ['eval: EvalError', 'Function: EvalError']);
  assert.equal(result.fetched, 'refused');
  assert.deepEqual(remoteRequests, [], 'the page reached the remote server');
  assert.ok(violations.length >= 5, `violations reported: ${violations}`);
});

test('the app works under the policy: its screens, calls, events and styles', async () => {
  const { result, violations, error } = await inPage(async () => {
    const bridge = window.__veltra;
    const info = await bridge.facility('core', 'app_info');
    const event = new Promise((resolve) => {
      const unlisten = bridge.listen('test-event', (payload) => {
        unlisten();
        resolve(payload);
      });
    });
    await bridge.facility('core', 'emit', { event: 'test-event', payload: 'delivered' });
    const shown = [];
    for (const screen of ['console', 'telemetry', 'device']) {
      document.querySelector(`nav button[data-screen="${screen}"]`).click();
      await new Promise((resolve) => setTimeout(resolve, 300));
      shown.push(location.hash);
    }
    return { name: info.name, event: await event, shown };
  });
  assert.equal(error, undefined, error);
  assert.deepEqual(result, { name: 'Veltra Connect', event: 'delivered',
                             shown: ['#console', '#telemetry', '#device'] });
  assert.deepEqual(violations, [], 'the app itself broke its policy');
  // The terminal's own style element took effect: its text area is hidden off screen.
  assert.equal(await app.session.executeScript(
    "return getComputedStyle(document.querySelector('.xterm-helper-textarea')).position"), 'absolute');
});
