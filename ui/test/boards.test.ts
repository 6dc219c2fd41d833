import { describe, expect, it, vi } from 'vitest';
import { VeltraClient, type BoardsChanged, type HidDeviceEntry, type UbootDeviceEntry } from '../src/ipc';
import { arrivalReport, arrivedInUpdateMode, boardRows, versionFromLine } from '../src/model/boards';
import { DeviceController, RESTART_GRACE_MS } from '../src/model/device';
import { hidEntry, ubootEntry } from './boardFixtures';
import { FakeBridge, settle } from './fakeBridge';

const hid = (path: string, location: string | null, serial: string | null = null): HidDeviceEntry =>
  hidEntry({ path, location, serial_number: serial });
const uboot = ubootEntry;

describe('board rows', () => {
  it('lists running boards, then boards in update mode, and marks the connected one and open errors', () => {
    const rows = boardRows(
      [hid('/dev/a', '1-1', 'S1'), hid('/dev/b', '1-2'), hid('/dev/c', null)],
      [uboot('1-4'), uboot(null)],
      '/dev/b',
      { '/dev/c': 'Permission denied' },
    );
    expect(rows.map((r) => [r.kind, r.key, r.location])).toEqual([
      ['hid', 'hid:/dev/a', '1-1'],
      ['hid', 'hid:/dev/b', '1-2'],
      ['hid', 'hid:/dev/c', null],
      ['uboot', 'uboot:1-4', '1-4'],
      ['uboot', 'uboot:#1', null],
    ]);
    expect(rows.filter((r) => r.kind === 'hid' && r.connected).map((r) => r.key)).toEqual(['hid:/dev/b']);
    expect(rows[0]).toMatchObject({ serial: 'S1', openError: null });
    expect(rows[2]).toMatchObject({ serial: null, openError: 'Permission denied' });
  });

  it('tells which boards arrived in update mode', () => {
    const cases: [UbootDeviceEntry[], UbootDeviceEntry[], (string | null)[]][] = [
      [[], [], []],
      [[uboot('1-4')], [uboot('1-4')], []], // was there before
      [[uboot('1-4')], [uboot('1-4'), uboot('1-2')], ['1-2']],
      [[uboot(null)], [uboot(null), uboot(null)], [null]], // counted where the location is unknown
    ];
    for (const [before, after, arrived] of cases) {
      expect(arrivedInUpdateMode(before, after).map((b) => b.location)).toEqual(arrived);
    }
    expect(arrivalReport([])).toMatch(/^No board arrived in update mode/);
    expect(arrivalReport([uboot('1-2')])).toMatch(/^One board is now in update mode \(USB 1-2\)/);
    expect(arrivalReport([uboot('1-2'), uboot(null)])).toMatch(/^2 boards .*\(USB 1-2, unknown location\)/);
  });

  it('reads the version from the board\u2019s answer only', () => {
    const cases: [string, string | null][] = [
      ['version 1.4.2', '1.4.2'],
      ['  Version: 2.0.1-rc1 \r', '2.0.1-rc1'],
      ['firmware version 3', '3'],
      ['echo version', null],
      ['commands: help, version, echo <text>', null],
      ['', null],
    ];
    for (const [line, version] of cases) expect(versionFromLine(line), line).toBe(version);
  });
});

describe('DeviceController on a bench', () => {
  // Two running boards and one in update mode. The restart request brings the board at 1-2
  // (and with `everyone`, every running board) into update mode; `world` is what is attached.
  function bench({ everyone = false } = {}) {
    const world = {
      devices: [hid('/dev/a', '1-1', 'S1'), hid('/dev/b', '1-2', 'S2')],
      inUpdateMode: [uboot('1-4')] as UbootDeviceEntry[],
    };
    let open: string | null = null;
    let clock = 1000;
    const bridge = new FakeBridge()
      .on('list_devices', (args) =>
        args?.['all'] ? world.devices : open ? world.devices.filter((d) => d.path === open) : world.devices,
      )
      .on('list_uboot_devices', () => world.inUpdateMode)
      .on('connect_hid', (args) => {
        open = String(args?.['path']);
        return null;
      })
      .on('disconnect_hid', () => {
        open = null;
        return null;
      })
      .on('send_cmd', () => null)
      .on('trigger_dfu', () => {
        const going = world.devices.filter((d) => everyone || d.location === '1-2');
        world.inUpdateMode = [...world.inUpdateMode, ...going.map((d) => uboot(d.location!))];
        world.devices = world.devices.filter((d) => !going.includes(d));
        // The native side reports the new set by itself.
        report();
        return null;
      })
      .on('leave_uboot_mode', (args) => {
        world.inUpdateMode = world.inUpdateMode.filter((b) => b.location !== args?.['device']);
        return null;
      });
    const report = () =>
      bridge.emit('boards-changed', {
        running: world.devices,
        running_error: null,
        update_mode: world.inUpdateMode,
        update_mode_error: null,
      });
    const waits: number[] = [];
    const device = new DeviceController(
      new VeltraClient(bridge),
      async (ms) => {
        waits.push(ms);
      },
      () => clock,
    );
    const later = (ms: number) => (clock += ms);
    const rows = () => {
      const state = device.state.get();
      return boardRows(state.devices, state.uboot, null, {}, device.names, state.away).map((r) => r.key);
    };
    return { bridge, device, waits, world, later, rows };
  }

  it('lists every board while one is connected, and switches to another', async () => {
    const { bridge, device } = bench();
    await device.connect('/dev/a');
    await device.refresh();
    expect(device.state.get().devices.map((d) => d.path)).toEqual(['/dev/a', '/dev/b']);
    expect(device.state.get().uboot.map((b) => b.location)).toEqual(['1-4']);
    expect(device.state.get().board?.path).toBe('/dev/a');
    await device.connect('/dev/b');
    expect(device.state.get()).toMatchObject({ connection: 'connected', board: { path: '/dev/b' } });
    expect(bridge.calls.filter((c) => c.name === 'send_cmd').map((c) => c.args)).toEqual([
      { cmd: 'version' },
      { cmd: 'version' },
    ]);
  });

  it('keeps the first version answer of a newly connected board', async () => {
    const { bridge, device } = bench();
    await device.connect('/dev/a');
    bridge.emit('hid-rx-data', 'ver');
    bridge.emit('hid-rx-data', 'sion 1.4.2\r\nversion 9.9.9\r\n');
    expect(device.state.get().version).toBe('1.4.2');
    bridge.emit('device-status', false);
    expect(device.state.get().version).toBeNull();
  });

  it('asks the native side to hold the user\u2019s disconnect', async () => {
    const { bridge, device } = bench();
    await device.connect('/dev/a');
    await device.disconnect();
    expect(bridge.calls.find((c) => c.name === 'disconnect_hid')?.args).toEqual({ hold: true });
    expect(device.state.get().notice).toBe('disconnected');
  });

  it('says which boards arrived in update mode after the restart request', async () => {
    const { bridge, device, waits } = bench();
    await device.restartIntoUpdateMode();
    expect(bridge.calls.find((c) => c.name === 'trigger_dfu')?.argCount).toBe(0);
    expect(waits.length).toBeGreaterThan(0);
    expect(device.state.get().restart).toMatchObject({ phase: 'done', report: expect.stringMatching(/USB 1-2/) });
    expect(device.state.get().uboot.map((b) => b.location)).toEqual(['1-4', '1-2']);
  });

  it('names only the boards still in update mode after the restart, and forgets the report once none is', async () => {
    const { device } = bench({ everyone: true });
    await device.refresh();
    await device.restartIntoUpdateMode();
    expect(device.state.get().restart?.report).toMatch(/^2 boards are now in update mode \(USB 1-1, USB 1-2\)/);
    // The board that was in update mode before is not the restart's.
    await device.leaveUpdateMode('1-4');
    expect(device.state.get().restart?.report).toMatch(/^2 boards are now in update mode \(USB 1-1, USB 1-2\)/);
    await device.leaveUpdateMode('1-1');
    expect(device.state.get().restart?.report).toMatch(/^One board is now in update mode \(USB 1-2\)/);
    await device.leaveUpdateMode('1-2');
    expect(device.state.get().restart).toBeNull();
  });

  it('forgets the report when the boards left update mode some other way', async () => {
    const { device, world } = bench();
    await device.restartIntoUpdateMode();
    expect(device.state.get().restart?.report).toMatch(/USB 1-2/);
    world.inUpdateMode = [uboot('1-4')];
    world.devices = [...world.devices, hid('/dev/b2', '1-2', 'S2')];
    await device.refresh();
    expect(device.state.get().restart).toBeNull();
  });

  it('keeps the row of a board it restarts until the board is back, or the wait is over', async () => {
    const { device, world, later, rows } = bench({ everyone: true });
    await device.refresh();
    // Restart normally: the board is listed nowhere while it boots.
    await device.leaveUpdateMode('1-4');
    expect(rows()).toEqual(['hid:/dev/a', 'hid:/dev/b', 'away:1-4']);
    later(5000);
    await device.refresh();
    expect(rows()).toEqual(['hid:/dev/a', 'hid:/dev/b', 'away:1-4']);
    world.devices = [...world.devices, hid('/dev/d', '1-4', 'S4')];
    await device.refresh();
    expect(rows()).toEqual(['hid:/dev/a', 'hid:/dev/b', 'hid:/dev/d']);

    // Into update mode: the running boards keep their rows, with their names, until they are
    // listed in update mode.
    await device.restartIntoUpdateMode();
    world.inUpdateMode = [];
    await device.refresh();
    expect(rows()).toEqual(['away:1-1', 'away:1-2', 'away:1-4']);
    expect(device.state.get().away.map((b) => b.identity?.serial)).toEqual(['S1', 'S2', 'S4']);
    later(RESTART_GRACE_MS);
    await device.refresh();
    expect(rows()).toEqual([]);
  });

  it('lets a board that goes away unasked go at once', async () => {
    const { device, world, rows } = bench();
    await device.refresh();
    world.devices = world.devices.slice(1);
    await device.refresh();
    expect(rows()).toEqual(['hid:/dev/b', 'uboot:1-4']);
  });

  it('follows the sets the native side reports, without asking', () => {
    const { bridge, device, rows } = bench();
    const report = (patch: Partial<BoardsChanged>) =>
      bridge.emit('boards-changed', { running: [], running_error: null, update_mode: [], update_mode_error: null, ...patch });
    report({ running: [hid('/dev/a', '1-1', 'S1')], update_mode: [uboot('1-4')] });
    expect(rows()).toEqual(['hid:/dev/a', 'uboot:1-4']);
    expect(device.state.get().listed).toBe(true);
    // A running list that could not be made leaves the rows; the other list's error shows.
    report({ running_error: 'hidapi error: Input/output error', update_mode_error: 'usb enumerate: Io' });
    expect(rows()).toEqual(['hid:/dev/a']);
    expect(device.state.get().ubootError).toBe('usb enumerate: Io');
    // Payloads of another shape change nothing.
    for (const payload of [null, 'boards', { running: 'none' }, { update_mode: [] }]) bridge.emit('boards-changed', payload);
    expect(rows()).toEqual(['hid:/dev/a']);
    expect(bridge.calls).toEqual([]);
  });

  it('ends the wait for one board as soon as a set shows it in update mode', async () => {
    const { bridge, device } = bench();
    await device.refresh();
    // A controller whose wait never ends: only the set can end the check.
    const waiting = new DeviceController(new VeltraClient(bridge), () => new Promise(() => {}));
    await waiting.refresh();
    await waiting.restartIntoUpdateMode('1-2');
    expect(waiting.state.get().restart).toMatchObject({ phase: 'done', report: expect.stringMatching(/USB 1-2/) });
    expect(device.state.get().uboot.map((b) => b.location)).toEqual(['1-4', '1-2']);
  });

  it('drops the row of a board that did not come back once its wait is over, without asking', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { bridge, device, later, rows } = bench();
      await device.refresh();
      await device.leaveUpdateMode('1-4');
      expect(rows()).toEqual(['hid:/dev/a', 'hid:/dev/b', 'away:1-4']);
      const calls = bridge.calls.length;
      later(RESTART_GRACE_MS);
      vi.advanceTimersByTime(RESTART_GRACE_MS + 1);
      expect(rows()).toEqual(['hid:/dev/a', 'hid:/dev/b']);
      expect(bridge.calls).toHaveLength(calls);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the rows of boards that leave during an update, and after it while they restart', async () => {
    const { device, world, later, rows } = bench();
    await device.refresh();
    device.setUpdating(true);
    world.devices = world.devices.slice(1);
    await device.refresh();
    later(RESTART_GRACE_MS * 2);
    await device.refresh();
    expect(rows()).toEqual(['hid:/dev/b', 'uboot:1-4', 'away:1-1']);
    device.setUpdating(false);
    await device.refresh();
    expect(rows()).toEqual(['hid:/dev/b', 'uboot:1-4', 'away:1-1']);
    later(RESTART_GRACE_MS);
    await device.refresh();
    expect(rows()).toEqual(['hid:/dev/b', 'uboot:1-4']);
  });

  it('names a board in update mode by the running board last seen at its location', async () => {
    const { device } = bench();
    await device.refresh();
    await device.restartIntoUpdateMode('1-2');
    const state = device.state.get();
    const row = boardRows(state.devices, state.uboot, null, {}, device.names, state.away).find((r) => r.key === 'uboot:1-2');
    expect(row).toMatchObject({ kind: 'uboot', identity: { product: 'Veltra Lite', serial: 'S2', location: '1-2' } });
    const unknown = boardRows([], [uboot('1-9')], null, {}, device.names).at(0);
    expect(unknown).toMatchObject({ kind: 'uboot', identity: null });
  });

  it('restarts a board left in update mode and lists it again', async () => {
    const { bridge, device } = bench();
    await device.refresh();
    await device.leaveUpdateMode('1-4');
    expect(bridge.calls.find((c) => c.name === 'leave_uboot_mode')?.args).toEqual({ device: '1-4' });
    expect(device.state.get()).toMatchObject({ leaving: null, uboot: [] });
  });

  it('leaves boards in update mode alone while an update writes to one', async () => {
    const { bridge, device } = bench();
    device.setUpdating(true);
    await device.refresh();
    expect(bridge.calls.map((c) => c.name)).not.toContain('list_uboot_devices');
    expect(device.state.get().devices).toHaveLength(2);
  });

  it('keeps a refused connect\u2019s reason on the board\u2019s row', async () => {
    const { bridge, device } = bench();
    bridge.on('connect_hid', () => {
      throw 'Failed to open HID device: hidapi error: Permission denied';
    });
    await device.connect('/dev/b');
    await device.refresh();
    await settle();
    expect(device.state.get().openErrors).toEqual({
      '/dev/b': 'Failed to open HID device: hidapi error: Permission denied',
    });
    expect(device.state.get().error).toBeNull(); // the box goes with the next refresh; the row keeps it
  });
});
