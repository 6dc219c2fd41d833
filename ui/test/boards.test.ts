import { describe, expect, it } from 'vitest';
import { VeltraClient, type HidDeviceEntry, type UbootDeviceEntry } from '../src/ipc';
import { arrivalReport, arrivedInUpdateMode, boardRows, versionFromLine } from '../src/model/boards';
import { DeviceController } from '../src/model/device';
import { FakeBridge, settle } from './fakeBridge';

const hid = (path: string, location: string | null, serial: string | null = null): HidDeviceEntry => ({
  path,
  vendor_id: 0x4c4a,
  product_id: 0x4155,
  product_string: 'Veltra Lite',
  manufacturer_string: 'Brisklane',
  usage_page: 0xff00,
  interface_number: 2,
  location,
  serial_number: serial,
});
const uboot = (location: string | null): UbootDeviceEntry => ({
  location,
  vendor_id: 0x4c4a,
  product_id: 0x2542,
  product_string: 'UBOOT1.00',
});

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
  function bench() {
    let devices = [hid('/dev/a', '1-1'), hid('/dev/b', '1-2')];
    let inUpdateMode: UbootDeviceEntry[] = [uboot('1-4')];
    let open: string | null = null;
    const bridge = new FakeBridge()
      .on('list_devices', (args) =>
        args?.['all'] ? devices : open ? devices.filter((d) => d.path === open) : devices,
      )
      .on('list_uboot_devices', () => inUpdateMode)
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
        inUpdateMode = [...inUpdateMode, uboot('1-2')];
        devices = devices.filter((d) => d.location !== '1-2');
        return null;
      })
      .on('leave_uboot_mode', (args) => {
        inUpdateMode = inUpdateMode.filter((b) => b.location !== args?.['device']);
        return null;
      });
    const waits: number[] = [];
    const device = new DeviceController(new VeltraClient(bridge), async (ms) => {
      waits.push(ms);
    });
    return { bridge, device, waits };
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

  it('restarts a board left in update mode and lists it again', async () => {
    const { bridge, device } = bench();
    await device.refresh();
    await device.leaveUpdateMode('1-4');
    expect(bridge.calls.find((c) => c.name === 'leave_uboot_mode')?.args).toEqual({ device: '1-4' });
    expect(device.state.get()).toMatchObject({ leaving: null, uboot: [] });
  });

  it('leaves boards in update mode alone while an update writes to one', async () => {
    const { bridge, device } = bench();
    device.updateRunning = () => true;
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
