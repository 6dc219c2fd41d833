// Development mode: the window loads the development server (here a loopback server named by
// VELTRA_DEV_URL) and trusts that origin instead of the app's scheme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startApp, waitFor, fixtureDir } from './harness.mjs';

let app;
let server;

before(async () => {
  server = http.createServer((request, response) => {
    const file = request.url === '/' ? 'index.html' : path.basename(request.url);
    try {
      const body = readFileSync(path.join(fixtureDir, file));
      response.setHeader('Content-Type', file.endsWith('.js') ? 'text/javascript' : 'text/html');
      response.end(body);
    } catch {
      response.statusCode = 404;
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  app = await startApp({ env: { VELTRA_DEV_URL: `http://127.0.0.1:${server.address().port}/` } });
  await waitFor('the development page', async () =>
    (await app.session.executeScript('return document.getElementById("status")?.textContent')) ===
        'ready');
});

after(async () => {
  await app?.close();
  server?.close();
});

test('the development server\'s page gets the bridge; the app scheme is off limits', async () => {
  const origin = `http://127.0.0.1:${server.address().port}`;
  assert.equal(await app.session.getCurrentUrl(), `${origin}/`);
  assert.deepEqual(await app.call((b) => b.invoke('Nope')), { err: 'Command Nope not found' });
  assert.equal((await app.call((b) => b.facility('core', 'app_info'))).ok.name, 'Veltra Connect');
  await app.session.executeScript('location.href = "veltra://app/index.html"');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await app.session.getCurrentUrl(), `${origin}/`);
});
