// The app update in the real window, from the menu's check to the restart into the new version.
// The app (update_window_app) is wired as veltra-connect is, with its updater pointed at an
// HTTPS update site on loopback whose certificate comes from a test CA and whose updates are
// signed with a test minisign key. The app runs from a bundle folder in a temporary place, which
// the update replaces. With VELTRA_SCREENSHOTS=<dir> it saves pictures of the screen's states.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  startApp, useMenu, waitFor, windowPid, processEnded, screenshot as saveScreenshot,
} from '../e2e/harness.mjs';

const { By } = createRequire(new URL('../e2e/harness.mjs', import.meta.url))('selenium-webdriver');

const appBinary = process.env.VELTRA_UPDATE_APP;
const uiDir = process.env.VELTRA_UI_DIR;
const work = mkdtempSync(path.join(tmpdir(), 'veltra-app-update-'));
const bundle = path.join(work, 'bundle');
const executableName = 'update_window_app';

let app;
let site;
let manifest;         // what the site serves as the manifest now
let archive;          // the update's bytes

const run = (tool, ...args) => execFileSync(tool, args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
const $ = (css) => app.session.findElement(By.css(css));
const text = async (css) => (await $(css)).getText();
const displayed = async (css) => {
  const found = await app.session.findElements(By.css(css));
  return found.length > 0 && (await found[0].isDisplayed());
};
const status = () => text('.update-screen .update-status');

const screenshot = (name) => saveScreenshot(app, name);

// A CA and a certificate for 127.0.0.1 that it signed.
function makeCertificates() {
  run('openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Update Test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign',
      '-keyout', 'ca.key', '-out', 'ca.pem');
  run('openssl', 'req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1',
      '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(path.join(work, 'server.ext'),
                'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run('openssl', 'x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem');
}

// A minisign key pair without a password; returns the Base64 of the public key file.
function makeKey(name) {
  run('minisign', '-G', '-W', '-p', `${name}.pub`, '-s', `${name}.key`);
  return readFileSync(path.join(work, `${name}.pub`)).toString('base64');
}

const signature = (keyName, file) => {
  run('minisign', '-S', '-s', `${keyName}.key`, '-m', file, '-x', `${file}.${keyName}.minisig`, '-t', 'veltra test update');
  return readFileSync(path.join(work, `${file}.${keyName}.minisig`)).toString('base64');
};

// The new version's bundle: the marker, an "executable" that records how it was started, and
// enough incompressible bytes that the download takes a moment.
function makeUpdateArchive() {
  const next = path.join(work, 'next');
  mkdirSync(next);
  // The bundle states its own version: the app installs nothing that is not newer than itself.
  writeFileSync(path.join(next, '.veltra-bundle'), 'version=1.1.0\n');
  writeFileSync(path.join(next, 'VERSION'), '1.1.0\n');
  writeFileSync(path.join(next, executableName),
                `#!/bin/sh\nprintf '%s\\n' "$@" > "$(dirname "$0")/restarted.txt"\n`, { mode: 0o755 });
  writeFileSync(path.join(next, 'payload.bin'), randomBytes(1 << 20));
  run('tar', '-czf', 'update.tar.gz', '-C', next, '.');
  return readFileSync(path.join(work, 'update.tar.gz'));
}

const manifestWith = (port, sig) => JSON.stringify({
  version: '1.1.0',
  notes: 'Steadier reconnection after a board restarts.\nFaster telemetry charts.',
  pub_date: '2026-12-01T10:00:00Z',
  platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${port}/update.tar.gz`, signature: sig } },
});

// The update is sent in slices so the page sees its progress.
async function sendSlowly(response, bytes) {
  response.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bytes.length });
  for (let offset = 0; offset < bytes.length; offset += 64 * 1024) {
    response.write(bytes.subarray(offset, offset + 64 * 1024));
    await new Promise((resolve) => setTimeout(resolve, 80));
  }
  response.end();
}

before(async () => {
  makeCertificates();
  const pubkey = makeKey('release');
  makeKey('stranger');
  archive = makeUpdateArchive();
  site = https.createServer({ key: readFileSync(path.join(work, 'server.key')),
                              cert: readFileSync(path.join(work, 'server.pem')) },
                            (request, response) => {
    if (request.url === '/latest.json') {
      response.setHeader('Content-Type', 'application/json');
      response.end(manifest);
    } else if (request.url === '/update.tar.gz') {
      void sendSlowly(response, archive);
    } else {
      response.statusCode = 404;
      response.end();
    }
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const { port } = site.address();
  // First the site offers an update signed by a key the app does not trust.
  manifest = manifestWith(port, signature('stranger', 'update.tar.gz'));
  site.goodManifest = manifestWith(port, signature('release', 'update.tar.gz'));

  mkdirSync(bundle);
  copyFileSync(appBinary, path.join(bundle, executableName));
  execFileSync('chmod', ['755', path.join(bundle, executableName)]);
  writeFileSync(path.join(bundle, '.veltra-bundle'), '');
  const downloads = path.join(work, 'downloads');
  mkdirSync(downloads);
  app = await startApp({
    binary: path.join(bundle, executableName),
    args: ['--simulate', '--ui-dir', uiDir, '--endpoint', `https://127.0.0.1:${port}/latest.json`,
           '--ca', path.join(work, 'ca.pem'), '--pubkey', pubkey, '--downloads', downloads],
  });
  await waitFor('the UI', async () => (await app.session.findElements(By.css('nav'))).length === 1);
});

after(async () => {
  await app?.close();
  site?.close();
});

test('the menu item checks and shows the offered version with its notes', async () => {
  useMenu(app.window, ['Down', 'Return']);                 // Veltra Connect → Check for App Updates…
  await waitFor('the offer', async () =>
    (await app.session.executeScript('return location.hash')) === '#app-update' &&
    (await status()) === 'A new version is available.', 30000);
  assert.equal(await text('.update-details dd.num'), '1.1.0');
  assert.equal(await text('.update-details .notes'),
               'Steadier reconnection after a board restarts.\nFaster telemetry charts.');
  await screenshot('app-update-available-1120x760');
});

test('an update signed with another key is refused in plain words and deleted', async () => {
  await $('.update-screen .actions button:nth-child(2)').then((b) => b.click());   // Download
  await waitFor('the failure', async () => displayed('.update-screen .error-box'), 60000);
  const box = await text('.update-screen .error-box');
  assert.match(box, /^Downloading the update failed\./);
  assert.match(box, /update rejected: /);
  assert.ok((await text('.update-screen .error-hint')).length > 0, 'a plain-words hint');
  await screenshot('app-update-failed-1120x760');
  assert.equal(execFileSync('find', [path.join(work, 'downloads'), '-type', 'f'], { encoding: 'utf8' }), '');
});

test('a good update downloads with progress, installs and restarts into the new bundle', async () => {
  manifest = site.goodManifest;
  await $('.update-screen .actions button:nth-child(1)').then((b) => b.click());   // Check for updates
  await waitFor('the offer', async () => (await status()) === 'A new version is available.', 30000);
  await $('.update-screen .actions button:nth-child(2)').then((b) => b.click());   // Download
  const seen = await waitFor('the bar part way', async () => {
    const value = await app.session.executeScript("return document.querySelector('.update-screen progress').value");
    return value > 0 && value < 100 ? value : null;
  }, 30000);
  assert.ok(seen > 0);
  await screenshot('app-update-downloading-1120x760');
  await waitFor('the verified download', async () =>
    (await status()).startsWith('The update is downloaded and verified.'), 60000);
  await screenshot('app-update-downloaded-1120x760');

  const pid = windowPid(app.window);
  await $('.update-screen .actions button:nth-child(3)').then((b) => b.click());   // Install and restart
  await waitFor('the old version to end', () => processEnded(pid), 30000);
  // The new bundle stands where the old one was, and its executable was started with the same
  // arguments.
  await waitFor('the new version to start', () => existsSync(path.join(bundle, 'restarted.txt')), 30000);
  assert.equal(readFileSync(path.join(bundle, 'VERSION'), 'utf8'), '1.1.0\n');
  const args = readFileSync(path.join(bundle, 'restarted.txt'), 'utf8').split('\n');
  assert.ok(args.includes('--endpoint') && args.includes('--simulate'), args.join(' '));
});
