import { describe, expect, it } from 'vitest';
import { VeltraClient } from '../src/ipc';
import { FirmwareController } from '../src/model/firmware';
import {
  applyDownload,
  applyProgress,
  checksumToSend,
  downloadFigures,
  flashFailed,
  pathFromUriList,
  startFlash,
  validateUpdateForm,
  writeFigures,
  type UpdateForm,
} from '../src/model/flash';
import { updateLogText } from '../src/model/updateLog';
import { FakeBridge } from './fakeBridge';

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
      ['a local file not chosen yet', { source: 'file', sha256: '' }, ['file']],
      ['a local file: its own checksum is enough', { source: 'file', fileSha256: 'cd'.repeat(32), sha256: '' }, []],
      ['a local file that is not the expected one', { source: 'file', fileSha256: 'cd'.repeat(32) }, ['sha256']],
      ['encrypted without a nonce', { encrypted: true }, ['nonce']],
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
