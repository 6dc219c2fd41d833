import { describe, expect, it } from 'vitest';
import { VeltraClient, type HidDeviceEntry } from '../src/ipc';
import { AppUpdateController, downloadPercent } from '../src/model/appUpdate';
import { DeviceController } from '../src/model/device';
import { ABSENT_TARGET_MS, FirmwareController, RECOVERY_WAIT_MS } from '../src/model/firmware';
import { FakeBridge, settle } from './fakeBridge';
import { fwResult } from './updateFixtures';

const board = (path: string, manufacturer = 'Veltra Audio'): HidDeviceEntry => ({
  path,
  vendor_id: 0x5a10,
  product_id: 1,
  product_string: 'Veltra Lite',
  manufacturer_string: manufacturer,
  usage_page: 0xff00,
  interface_number: 2,
});

describe('DeviceController', () => {
  function setup(devices: HidDeviceEntry[]) {
    let listed = devices;
    const bridge = new FakeBridge()
      .on('list_devices', () => listed)
      .on('connect_hid', () => null)
      .on('disconnect_hid', () => null);
    const device = new DeviceController(new VeltraClient(bridge));
    return { bridge, device, setListed: (d: HidDeviceEntry[]) => (listed = d) };
  }

  it('starts unknown and learns the board from a status event', async () => {
    const { bridge, device, setListed } = setup([]);
    expect(device.state.get().connection).toBe('unknown');
    setListed([board('/dev/hidraw1')]);
    bridge.emit('device-status', true);
    await settle();
    expect(device.state.get()).toMatchObject({ connection: 'connected', board: { path: '/dev/hidraw1' } });
  });

  it('takes telemetry as a sign that a board is open', async () => {
    const { bridge, device } = setup([board('/dev/hidraw1')]);
    bridge.emit('telemetry-update', {});
    await settle();
    expect(device.state.get().connection).toBe('connected');
  });

  it('says when an open board went away without being asked to', async () => {
    const { bridge, device, setListed } = setup([board('a')]);
    await device.connect('a');
    setListed([]);
    bridge.emit('device-status', false);
    await settle();
    expect(device.state.get()).toMatchObject({ connection: 'disconnected', board: null, notice: 'lost' });
    bridge.emit('device-status', true); // reconnected by itself
    expect(device.state.get()).toMatchObject({ connection: 'connected', notice: null });
  });

  it('does not call the user’s own disconnect a loss', async () => {
    const { bridge, device } = setup([board('a')]);
    await device.connect('a');
    const pending = device.disconnect();
    bridge.emit('device-status', false);
    await pending;
    expect(device.state.get()).toMatchObject({ connection: 'disconnected', notice: 'disconnected' });
  });

  it('keeps the user\u2019s disconnect when its reply overtakes the events', async () => {
    const { bridge, device } = setup([board('a')]);
    await device.connect('a');
    await device.disconnect();
    // Still on their way when the reply came: a last sample, then the close.
    bridge.emit('telemetry-update', {});
    bridge.emit('device-status', false);
    await settle();
    expect(device.state.get()).toMatchObject({ connection: 'disconnected', notice: 'disconnected' });
  });

  it('shows the exact text of a failed connect with a hint', async () => {
    const { bridge, device } = setup([board('a')]);
    bridge.on('connect_hid', () => {
      throw 'Failed to open HID device: hidapi error: Permission denied';
    });
    await device.refresh();
    await device.connect('a');
    expect(device.state.get()).toMatchObject({
      connection: 'disconnected',
      busy: null,
      error: 'Failed to open HID device: hidapi error: Permission denied',
    });
    expect(device.state.get().hint).toMatch(/permission/);
  });
});

describe('FirmwareController', () => {
  it('runs one update at a time and keeps its progress', async () => {
    let finish: (value: unknown) => void = () => {};
    const bridge = new FakeBridge().on('flash_firmware_elevated', () => new Promise((r) => (finish = r)));
    let now = 1000;
    const firmware = new FirmwareController(new VeltraClient(bridge), () => now);
    const request = { url: 'http://127.0.0.1/f.bin', nonce: '', sha256: '', token: 'secret' };
    void firmware.start(request);
    void firmware.start(request);
    expect(bridge.calls.filter((c) => c.name === 'flash_firmware_elevated')).toHaveLength(1);
    bridge.emit('fw-progress', { stage: 'Entering UBOOT\u2026' });
    now = 4000;
    finish(null);
    await settle();
    expect(firmware.state.get()).toMatchObject({ phase: 'succeeded', startedAt: 1000, endedAt: 4000 });
    expect(JSON.stringify(firmware.state.get())).not.toContain('secret');
  });

  it('starts no second run before the reply of one its events already ended', async () => {
    const finish: ((value: unknown) => void)[] = [];
    const bridge = new FakeBridge().on('flash_firmware_elevated', () => new Promise((r) => finish.push(r)));
    const firmware = new FirmwareController(new VeltraClient(bridge), () => 0);
    const request = { url: 'http://127.0.0.1/f.bin', nonce: '', sha256: '' };
    void firmware.start(request);
    // The last event is in; the native side still waits for the board to come back.
    bridge.emit('fw-progress', { done: true });
    expect(firmware.state.get()).toMatchObject({ phase: 'succeeded', awaitingReply: true });
    firmware.dismiss();
    void firmware.start(request);
    expect(firmware.state.get().phase).toBe('succeeded');
    expect(bridge.calls.filter((c) => c.name === 'flash_firmware_elevated')).toHaveLength(1);
    // The first run's late result and reply are its own, not a second run's.
    bridge.emit('fw-update-result', fwResult({ ok: true, error: null, board: 'running' }));
    finish[0]!(null);
    await settle();
    expect(firmware.state.get()).toMatchObject({ phase: 'succeeded', awaitingReply: false, result: { board: 'running' } });
    firmware.dismiss();
    void firmware.start(request);
    expect(firmware.state.get()).toMatchObject({ phase: 'running', result: null });
    expect(bridge.calls.filter((c) => c.name === 'flash_firmware_elevated')).toHaveLength(2);
  });

  it('reports the exact rejection text', async () => {
    const bridge = new FakeBridge().on('flash_firmware_elevated', () => {
      throw 'firmware integrity check failed (sha256 mismatch)';
    });
    const firmware = new FirmwareController(new VeltraClient(bridge));
    await firmware.start({ url: 'http://h/f', nonce: 'n', sha256: 's' });
    expect(firmware.state.get().error).toBe('firmware integrity check failed (sha256 mismatch)');
    firmware.dismiss();
    expect(firmware.state.get().phase).toBe('idle');
  });
});

describe('FirmwareController: a board left in update mode', () => {
  const left = fwResult({ error: 'flash write @ 0x1000: command 0xfb04 failed, CSW status 1', seconds: 4 });

  // `sets`: the running boards the native side reports, one set after another, once the leave
  // request has been answered. The wait for the board lasts a few real milliseconds.
  function setup(leave: () => unknown, sets: HidDeviceEntry[][]) {
    const bridge = new FakeBridge()
      .on('flash_firmware_file', () => {
        bridge.emit('fw-update-result', left);
        throw left.error;
      })
      .on('leave_uboot_mode', () => {
        const answer = leave();
        setTimeout(() => {
          for (const running of sets) {
            bridge.emit('boards-changed', { running, running_error: null, update_mode: [], update_mode_error: null });
          }
        }, 0);
        return answer;
      });
    const waits: number[] = [];
    const firmware = new FirmwareController(new VeltraClient(bridge), () => 0, async (ms) => {
      waits.push(ms);
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    let changed = 0;
    firmware.boardsChanged = () => (changed += 1);
    const run = () => firmware.run({ kind: 'file', request: { path: '/f', nonce: '', sha256: '', device: '1-2' } },
      { board: 'Veltra Lite SIM0002 at USB 1-2', source: '/f', sha256: null, identity: { product: 'Veltra Lite', serial: 'SIM0002', location: '1-2' } });
    return { bridge, firmware, waits, run, changed: () => changed };
  }

  it('restarts it normally at its location and waits, without asking, until it runs there again', async () => {
    const back = { ...board('/dev/hidraw1'), location: '1-2' };
    const { bridge, firmware, run, changed } = setup(() => null, [[], [{ ...board('/dev/hidraw0'), location: '1-1' }], [back]]);
    await run();
    expect(firmware.state.get()).toMatchObject({ phase: 'failed', result: { board: 'update-mode' } });
    expect(firmware.absentTarget()).toMatchObject({ location: '1-2', mode: 'update-mode' });
    await firmware.restartNormally();
    expect(bridge.calls.filter((c) => c.name !== 'flash_firmware_file').map((c) => [c.name, c.args])).toEqual([
      ['leave_uboot_mode', { device: '1-2' }],
    ]);
    expect(firmware.state.get().recovery).toEqual({ location: '1-2', phase: 'back', error: null, hint: null });
    expect(changed()).toBe(2); // after the update, after the restart
  });

  it('says so when the restart is refused or the board does not come back', async () => {
    const refused = setup(() => {
      throw 'no board in update mode at USB location 1-2';
    }, []);
    await refused.run();
    await refused.firmware.restartNormally();
    expect(refused.firmware.state.get().recovery).toMatchObject({ phase: 'failed', error: 'no board in update mode at USB location 1-2' });
    expect(refused.firmware.state.get().recovery?.hint).toMatch(/no board in update mode at that USB location/);

    const away = setup(() => null, []);
    await away.run();
    await away.firmware.restartNormally();
    expect(away.firmware.state.get().recovery?.phase).toBe('not-back');
    expect(away.waits.reduce((a, b) => a + b, 0)).toBe(RECOVERY_WAIT_MS);
  });

  it('keeps a board restarting after a success as a choice, not one the result calls gone', async () => {
    let where: 'running' | 'gone' = 'running';
    const bridge = new FakeBridge().on('flash_firmware_file', () => {
      bridge.emit('fw-update-result', fwResult({ ok: true, error: null, board: where }));
      return null;
    });
    let now = 0;
    const firmware = new FirmwareController(new VeltraClient(bridge), () => now);
    const run = () => firmware.run({ kind: 'file', request: { path: '/f', nonce: '', sha256: '', device: '1-2' } },
      { board: 'x', source: '/f', sha256: null, identity: { product: 'Veltra Lite', serial: 'SIM0002', location: '1-2' } });
    await run();
    expect(firmware.absentTarget()).toMatchObject({ location: '1-2', mode: 'restarting' });
    firmware.dismiss();
    expect(firmware.absentTarget()?.mode).toBe('restarting');
    now = ABSENT_TARGET_MS + 1;
    expect(firmware.absentTarget()).toBeNull();
    where = 'gone';
    await run();
    expect(firmware.absentTarget()).toBeNull();
  });
});

describe('AppUpdateController', () => {
  const info = { version: '1.1.0', current_version: '1.0.0', notes: 'Fixes', pub_date: null };

  it('checks, downloads with progress and installs (the updater restarts by itself)', async () => {
    let finishDownload: (v: unknown) => void = () => {};
    const bridge = new FakeBridge()
      .on('updater.check', () => info)
      .on('updater.download', () => new Promise((r) => (finishDownload = r)))
      .on('updater.install', () => null);
    const update = new AppUpdateController(new VeltraClient(bridge));
    await update.check();
    expect(update.state.get()).toMatchObject({ phase: 'available', info });
    const downloading = update.download();
    bridge.emit('app-update-progress', { downloaded: 512, total: 2048 });
    expect(downloadPercent(update.state.get())).toBe(25);
    finishDownload(null);
    await downloading;
    expect(update.state.get().phase).toBe('downloaded');
    void update.installAndRestart();
    await settle();
    expect(bridge.calls.map((c) => c.name)).toEqual([
      'updater.check',
      'updater.download',
      'updater.install',
    ]);
    expect(update.state.get()).toMatchObject({ phase: 'installing', error: null });
  });

  it('says when there is nothing newer', async () => {
    const bridge = new FakeBridge().on('updater.check', () => null);
    const update = new AppUpdateController(new VeltraClient(bridge));
    await update.check();
    expect(update.state.get().phase).toBe('up-to-date');
  });

  it.each([
    ['updater.check', 'Checking for updates'],
    ['updater.download', 'Downloading the update'],
    ['updater.install', 'Installing the update'],
  ])('reports a failure of %s in plain words with the exact text', async (failing, step) => {
    const bridge = new FakeBridge()
      .on('updater.check', () => info)
      .on('updater.download', () => null)
      .on('updater.install', () => null)
      .on(failing, () => {
        throw 'facility call not allowed: ' + failing;
      });
    const update = new AppUpdateController(new VeltraClient(bridge));
    await update.check();
    await update.download();
    await update.installAndRestart();
    expect(update.state.get()).toMatchObject({
      phase: 'failed',
      error: 'facility call not allowed: ' + failing,
      failedStep: step,
    });
  });

  it.each([
    [{ downloaded: 10, total: null }, null],
    [{ downloaded: 10, total: 0 }, null],
    [{ downloaded: 3000, total: 2000 }, 100],
  ])('download percent of %j is %j', (progress, percent) => {
    expect(downloadPercent(progress)).toBe(percent);
  });
});
