import { describe, expect, it } from 'vitest';
import { VeltraClient, type FwUpdateResult, type HidDeviceEntry } from '../src/ipc';
import { initialDeviceState, type DeviceState } from '../src/model/device';
import { FirmwareController } from '../src/model/firmware';
import {
  applyDownload,
  applyProgress,
  applyResult,
  checksumToSend,
  flashSucceeded,
  idleFlashState,
  downloadFigures,
  flashFailed,
  pathFromUriList,
  startFlash,
  validateUpdateForm,
  writeFigures,
  type UpdateForm,
} from '../src/model/flash';
import { updateLogText } from '../src/model/updateLog';
import { boardWhere } from '../src/model/updateResult';
import { BoardNames, confirmationBoard, targetOptions } from '../src/model/updateTarget';
import { FakeBridge } from './fakeBridge';
import { fwResult, lite } from './updateFixtures';

const SHA = 'ab'.repeat(32);
const form = (over: Partial<UpdateForm>): UpdateForm => ({
  source: 'url',
  url: 'https://fw.example.com/a.bin',
  fileSha256: null,
  encrypted: false,
  nonce: '',
  sha256: SHA,
  ...over,
});

describe('the update form', () => {
  it('requires what each kind of source needs', () => {
    const cases: [string, Partial<UpdateForm>, string[]][] = [
      ['a download with its checksum', {}, []],
      ['a download without a checksum', { sha256: '' }, ['sha256']],
      ['a malformed checksum', { sha256: 'abc' }, ['sha256']],
      ['no address', { url: ' ' }, ['url']],
      ['an address of another scheme', { url: 'ftp://h/f.bin' }, ['url']],
      ['an address padded with blanks', { url: ' https://h/f.bin ' }, []],
      ['a local file not chosen yet', { source: 'file', sha256: '' }, ['file']],
      ['a local file: its own checksum is enough', { source: 'file', fileSha256: 'cd'.repeat(32), sha256: '' }, []],
      ['a local file that is not the expected one', { source: 'file', fileSha256: 'cd'.repeat(32) }, ['sha256']],
      ['encrypted without a nonce', { encrypted: true }, ['nonce']],
      ['a nonce in capitals, padded with blanks', { encrypted: true, nonce: ' 00112233445566778899AABB ' }, []],
      ['a nonce written with 0x', { encrypted: true, nonce: '0x112233445566778899aabb' }, ['nonce']],
      ['a nonce a digit short', { encrypted: true, nonce: '0'.repeat(23) }, ['nonce']],
      ['encrypted without the decrypted checksum', { encrypted: true, nonce: '0'.repeat(24), sha256: '' }, ['sha256']],
      ['an encrypted local file', { source: 'file', fileSha256: 'cd'.repeat(32), encrypted: true, nonce: 'f'.repeat(24) }, []],
    ];
    for (const [name, over, keys] of cases) {
      expect(Object.keys(validateUpdateForm(form(over))).sort(), name).toEqual(keys);
    }
  });

  it('sends the typed checksum, or a local unencrypted file\u2019s own', () => {
    expect(checksumToSend(form({ sha256: ` ${SHA.toUpperCase()} ` }))).toBe(SHA);
    expect(checksumToSend(form({ source: 'file', fileSha256: 'cd'.repeat(32), sha256: '' }))).toBe('cd'.repeat(32));
  });

  it('takes a dropped file\u2019s path from its file URL only', () => {
    const cases: [string, string | null][] = [
      ['file:///home/me/fw%20v2.bin\r\n', '/home/me/fw v2.bin'],
      ['# comment\nfile://localhost/tmp/a.bin', '/tmp/a.bin'],
      ['https://example.com/a.bin', null],
      ['file://otherhost/a.bin', null],
      ['', null],
    ];
    for (const [list, path] of cases) expect(pathFromUriList(list), list).toBe(path);
  });
});

describe('download and write figures', () => {
  it('makes the download a stage of its own that fails with it', () => {
    let state = startFlash(0, 'url');
    expect(state.stages[0]).toEqual({ text: 'Downloading\u2026', status: 'active' });
    state = applyDownload(state, { received: 1000, total: 4000 }, 0);
    state = applyDownload(state, { received: 3000, total: 4000 }, 1000);
    expect(downloadFigures(state, 1000)).toEqual({ bytes: 3000, total: 4000, rate: 3000, secondsLeft: 1000 / 3000 });
    const failed = flashFailed(state, 'fetch firmware: HTTP status 404', 1500);
    expect(failed.stages.map((s) => s.status)).toEqual(['failed', 'pending', 'pending', 'pending', 'pending', 'pending', 'pending']);
  });

  it('ends the download stage when the board stages begin, and times the writing', () => {
    let state = startFlash(0, 'file');
    state = applyProgress(state, { stage: 'Entering UBOOT\u2026' }, 100);
    expect(state.stages.slice(0, 2).map((s) => s.status)).toEqual(['done', 'active']);
    state = applyProgress(state, { percent: 10 }, 1000);
    state = applyProgress(state, { percent: 30 }, 3000);
    // 20 % of 100 kB in 2 s: 10 kB/s, 70 kB to go.
    expect(writeFigures(state, 100_000, 3000)).toEqual({ bytes: 30_000, total: 100_000, rate: 10_000, secondsLeft: 7 });
    expect(writeFigures(state, null, 3000)).toBeNull();
  });

  it('ignores download events outside a run', () => {
    const idle = startFlash(0);
    const done = { ...idle, phase: 'succeeded' as const };
    expect(applyDownload(done, { received: 5, total: null }, 1)).toBe(done);
  });
});

describe('the record of updates', () => {
  it('keeps each update with its board, source, checksum and result, and copies as text', async () => {
    let fail = false;
    const bridge = new FakeBridge()
      .on('flash_firmware_file', () => null)
      .on('flash_firmware_elevated', () => {
        if (fail) throw 'fetch firmware: HTTP status 404';
        return null;
      });
    let now = Date.UTC(2026, 0, 2, 3, 4, 5);
    const firmware = new FirmwareController(new VeltraClient(bridge), () => now);
    await firmware.run(
      { kind: 'file', request: { path: '/tmp/fw.bin', nonce: '', sha256: SHA, device: '1-2' } },
      { board: 'Veltra Lite at USB 1-2', source: '/tmp/fw.bin', sha256: SHA },
    );
    fail = true;
    now += 60_000;
    await firmware.run(
      { kind: 'url', request: { url: 'https://h/x.bin', nonce: '', sha256: '' } },
      { board: 'attached board', source: 'https://h/x.bin', sha256: null },
    );
    expect(bridge.calls.map((c) => c.name)).toEqual(['flash_firmware_file', 'flash_firmware_elevated']);
    expect(updateLogText(firmware.records.get().list).split('\n')).toEqual([
      `2026-01-02 03:04:05 UTC \u00b7 Veltra Lite at USB 1-2 \u00b7 /tmp/fw.bin \u00b7 SHA-256 ${SHA} \u00b7 updated`,
      '2026-01-02 03:05:05 UTC \u00b7 attached board \u00b7 https://h/x.bin \u00b7 SHA-256 not given \u00b7 failed: fetch firmware: HTTP status 404',
    ]);
  });
});

const E = '\u2026';
const result = fwResult;

describe('the update\u2019s result', () => {
  const erasing = () => ['Entering UBOOT', 'Preparing loader', 'Erasing'].reduce(
    (state, stage, i) => applyProgress(state, { stage: `${stage}${E}` }, i), startFlash(0));

  it('gives the hint by where the board is, whether the result comes before or after the reply', () => {
    const text = 'timed out waiting for UBOOT device: No JieLi UBOOT device found (expected VID 0x4C4A:0x2542 or JL-Prog dongle)';
    // Before the reply: the reply's failure takes the hint from it.
    let early = applyResult(startFlash(0), result({ error: text, board: 'running' }), 1);
    expect(early).toMatchObject({ phase: 'failed', error: text });
    early = flashFailed(early, text, 2);
    expect(early.endedAt).toBe(1);
    // After the reply: the hint is given again.
    const late = applyResult(flashFailed(startFlash(0), text, 1), result({ error: text, board: 'running' }), 2);
    expect(late.hint).toBe(early.hint);
    expect(late.result?.board).toBe('running');
    // A text that can only come before the board was touched, with the result saying so.
    const untouched = applyResult(flashFailed(startFlash(0), 'empty firmware image', 1), result({ error: 'empty firmware image', board: 'untouched' }), 2);
    expect(untouched.hint).toMatch(/not touched/);
  });

  it('ends a run this page did not start (the page was reloaded during the update)', () => {
    const adopted = applyProgress(idleFlashState(), { stage: `Erasing${E}` }, 1);
    expect(applyResult(adopted, result({}), 2)).toMatchObject({ phase: 'failed', error: 'command 0xfb00 failed, CSW status 1', endedAt: 2 });
    expect(applyResult(adopted, result({ ok: true, error: null, board: 'running' }), 2).phase).toBe('succeeded');
  });

  it('takes one result per run, and none while idle', () => {
    const idle = idleFlashState();
    expect(applyResult(idle, result({}), 1)).toBe(idle);
    const once = applyResult(flashSucceeded(startFlash(0), 1), result({ ok: true, error: null, board: 'running', version_after: 'A' }), 2);
    expect(applyResult(once, result({ ok: true, error: null, board: 'gone' }), 3)).toBe(once);
  });

  it.each([
    ['success, back with its version', { ok: true, error: null, board: 'running', version_after: 'image-0011223344556677' }, false,
      /^Board back: firmware image-0011223344556677 \(before: 2\.0\.1\)$/, []],
    ['success, back without a version', { ok: true, error: null, board: 'running' }, true, /^Board back at USB 1-2; it did not say/, []],
    ['success, left in update mode', { ok: true, error: null, board: 'update-mode' }, true, /did not come back: it is in update mode at USB 1-2/, ['restart', 'again']],
    ['success, gone', { ok: true, error: null, board: 'gone' }, true, /did not come back: nothing is attached at USB 1-2/, []],
    ['success, no location', { ok: true, error: null, board: 'unknown', device: null }, true, /could not be told/, []],
    ['failed before the reboot', { board: 'untouched' }, false, null, []],
    ['failed, still running', { board: 'running' }, false, /running its firmware at USB 1-2 \(2\.0\.1\): nothing was changed/, []],
    ['failed after erasing, running again', { board: 'running' }, true, /^The board is running again at USB 1-2\.$/, []],
    ['failed in update mode, flash intact', { board: 'update-mode' }, false, /update mode at USB 1-2; its firmware was not changed/, ['restart', 'again']],
    ['failed in update mode, flash changed', { board: 'update-mode' }, true, /partly erased or written.*\u201cUpdate again\u201d/, ['restart', 'again']],
    ['failed, gone', { board: 'gone' }, true, /not found at USB 1-2 any more\. Check the cable/, []],
    ['failed, no location', { board: 'unknown', device: null }, true, /could not be told/, []],
  ] as const)('says where the board is: %s', (_name, over, changed, text, actions) => {
    const where = boardWhere(result(over as Partial<FwUpdateResult>), changed);
    if (text === null) return expect(where).toBeNull();
    expect(where?.text).toMatch(text);
    expect(where?.actions).toEqual(actions);
    expect(where?.text).not.toMatch(/not touched/);
  });

  it('knows from the stages whether the flash was changed', async () => {
    const { flashChanged } = await import('../src/model/updateResult');
    expect(flashChanged(flashFailed(applyProgress(startFlash(0), { stage: `Entering UBOOT${E}` }, 1), 'x', 2))).toBe(false);
    expect(flashChanged(flashFailed(erasing(), 'x', 5))).toBe(true);
  });
});

describe('boards told apart', () => {
  const entry = (path: string, location: string, serial: string | null): HidDeviceEntry =>
    lite(Number(location.slice(2)), { path, serial_number: serial });
  const device = (over: Partial<DeviceState>): DeviceState => ({
    ...initialDeviceState(), connection: 'connected', listed: true, ...over,
  });
  const uboot = (location: string) => ({ location, vendor_id: 0x4c4a, product_id: 0x2542, product_string: 'UBOOT1.00' });

  it('names twins by serial number and location, a board in update mode by what ran there', () => {
    const twins = [entry('/dev/hidraw0', '1-1', 'SIM0001'), entry('/dev/hidraw1', '1-2', 'SIM0002')];
    const names = new BoardNames();
    names.learn([...twins, entry('/dev/hidraw3', '1-4', 'SIM0004')]);
    const options = targetOptions(device({ board: twins[0]!, devices: twins, version: '1.4.2', uboot: [uboot('1-4'), uboot('1-5')] }), names);
    expect(options.map((o) => o.label)).toEqual([
      'Veltra Lite SIM0001 at USB 1-1 \u00b7 firmware 1.4.2 \u00b7 connected',
      'Veltra Lite SIM0002 at USB 1-2',
      'Veltra Lite SIM0004 at USB 1-4 \u00b7 in update mode',
      'Board at USB 1-5 \u00b7 in update mode',
    ]);
    expect(options.map(confirmationBoard)).toEqual([
      'Veltra Lite SIM0001 at USB 1-1 (firmware 1.4.2)',
      'Veltra Lite SIM0002 at USB 1-2',
      'Veltra Lite SIM0004 at USB 1-4 (in update mode)',
      'Board at USB 1-5 (in update mode)',
    ]);
    expect(JSON.stringify(options)).not.toContain('UBOOT1.00');
  });

  it('makes one choice of a board with several interfaces, the connected one\u2019s', () => {
    const a = entry('/dev/hidraw0', '1-1', 'SIM0001');
    const b = { ...a, path: '/dev/hidraw1', interface_number: 3 };
    const options = targetOptions(device({ board: b, devices: [a, b], version: '1.4.2' }));
    expect(options).toHaveLength(1);
    expect(options[0]!.label).toMatch(/connected$/);
  });

  it('keeps the board the last update went to while it restarts', () => {
    const absent = { location: '1-2', board: { product: 'Veltra Lite', serial: 'SIM0002', location: '1-2' }, mode: 'restarting' as const };
    const state = device({ connection: 'disconnected', devices: [entry('/dev/hidraw0', '1-1', 'SIM0001')] });
    expect(targetOptions(state, new BoardNames(), absent).map((o) => o.label)).toEqual([
      'Veltra Lite SIM0001 at USB 1-1',
      'Veltra Lite SIM0002 at USB 1-2 \u00b7 restarting',
    ]);
    // Once listed again it is the list's entry.
    const back = device({ connection: 'disconnected', devices: [...state.devices, entry('/dev/hidraw1', '1-2', 'SIM0002')] });
    expect(targetOptions(back, new BoardNames(), absent).map((o) => o.label)).toEqual([
      'Veltra Lite SIM0001 at USB 1-1',
      'Veltra Lite SIM0002 at USB 1-2',
    ]);
  });
});

describe('the record of updates and the update\u2019s result', () => {
  const labels = { board: 'Board at USB 1-4 (in update mode)', source: '/tmp/fw.bin', sha256: SHA, identity: { product: null, serial: null, location: '1-4' } };

  it('names the board by the result and says where it is, also when the result comes after the reply', async () => {
    const bridge = new FakeBridge().on('flash_firmware_file', () => {
      throw 'command 0xfb00 failed, CSW status 1';
    });
    const firmware = new FirmwareController(new VeltraClient(bridge), () => Date.UTC(2026, 0, 2, 3, 4, 5));
    await firmware.run({ kind: 'file', request: { path: '/tmp/fw.bin', nonce: '', sha256: SHA, device: '1-4' } }, labels);
    expect(updateLogText(firmware.records.get().list)).toMatch(/Board at USB 1-4 \(in update mode\) .* failed: command 0xfb00 failed, CSW status 1$/);
    bridge.emit('fw-update-result', result({ device: '1-4', serial_number: 'SIM0004', version_before: null, flash_capacity: null }));
    expect(updateLogText(firmware.records.get().list)).toBe(
      `2026-01-02 03:04:05 UTC \u00b7 Veltra Lite SIM0004 at USB 1-4 \u00b7 /tmp/fw.bin \u00b7 SHA-256 ${SHA} \u00b7 ` +
        'failed: command 0xfb00 failed, CSW status 1 \u00b7 board left in update mode at USB 1-4 \u00b7 ' +
        'size not checked: the board\u2019s flash size is unknown',
    );
    // The name sticks to the location for the next choice and the header.
    expect(firmware.target).toBe('Veltra Lite SIM0004 at USB 1-4');
    expect(firmware.names.at('1-4')).toEqual({ product: 'Veltra Lite', serial: 'SIM0004', location: '1-4' });
  });

  it('records the version the board came back with', async () => {
    const bridge = new FakeBridge().on('flash_firmware_file', () => {
      bridge.emit('fw-update-result', result({ ok: true, error: null, board: 'running', version_after: 'image-0011' }));
      return null;
    });
    const firmware = new FirmwareController(new VeltraClient(bridge), () => 0);
    await firmware.run({ kind: 'file', request: { path: '/tmp/fw.bin', nonce: '', sha256: SHA, device: '1-2' } },
      { board: 'Veltra Lite SIM0002 at USB 1-2', source: '/tmp/fw.bin', sha256: SHA });
    expect(updateLogText(firmware.records.get().list)).toMatch(/ \u00b7 updated \u00b7 board back: firmware image-0011 \u00b7 firmware before: 2\.0\.1$/);
  });
});

describe('app update notices', () => {
  it('takes a build without an update key as a notice, not a failure', async () => {
    const { AppUpdateController } = await import('../src/model/appUpdate');
    const bridge = new FakeBridge().on('updater.check', () => {
      throw 'updates are disabled: this build carries no update key';
    });
    const update = new AppUpdateController(new VeltraClient(bridge));
    await update.check();
    expect(update.state.get()).toMatchObject({ phase: 'managed', error: null });
    expect(update.state.get().notice).toMatch(/built without the key that signs updates/);
  });
});
