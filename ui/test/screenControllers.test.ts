import { describe, expect, it } from 'vitest';
import { VeltraClient } from '../src/ipc';
import { ConsoleController } from '../src/model/consoleController';
import { DeviceController } from '../src/model/device';
import { DiagnosticsController } from '../src/model/diagnosticsController';
import { TelemetryController } from '../src/model/telemetryController';
import { hidEntry, ubootEntry } from './boardFixtures';
import { FakeBridge, settle } from './fakeBridge';
import { sample } from './telemetryFixtures';

const board = hidEntry({ path: '/dev/hidraw1', serial_number: 'SIM0001', location: '1-1' });

// A bridge with one board listed, the device controller of the page and a client for another.
function page(bridge = new FakeBridge()) {
  bridge.on('list_devices', () => [board]).on('list_uboot_devices', () => []);
  const client = new VeltraClient(bridge);
  return { bridge, client, device: new DeviceController(client) };
}

// Strips the terminal's escape sequences, for comparing what the terminal was given.
const plain = (text: string) => text.replace(/\x1b\[[0-9;]*m/g, '');

describe('ConsoleController', () => {
  // The console with its terminal's writes recorded (each drawn at once) and the lines it told.
  function console(bridge?: FakeBridge) {
    const { bridge: b, client, device } = page(bridge);
    const frames: (() => void)[] = [];
    const session = new ConsoleController(client, device, () => new Date(2024, 0, 1, 12, 0, 0), (run) => frames.push(run));
    const written: string[] = [];
    const told: { lines: string[]; fromBoard: boolean }[] = [];
    session.onLines((lines, fromBoard) => told.push({ lines, fromBoard }));
    const drawFrames = () => {
      while (frames.length > 0) frames.shift()!();
    };
    const attach = () => session.attach((data, done) => (written.push(data), done()));
    return { bridge: b, device, session, written, told, drawFrames, attach };
  }

  it('keeps what the board sent before the terminal existed and writes it once it does, in order', async () => {
    const { bridge, session, written, drawFrames, attach } = console();
    bridge.emit('device-status', false);
    bridge.emit('device-status', true);
    await settle();
    bridge.emit('hid-rx-data', 'first line\r\n');
    bridge.emit('hid-rx-data', 'second ');
    drawFrames();
    expect(written).toEqual([]);
    expect(session.backlog).toBeGreaterThan(0);

    attach();
    drawFrames();
    expect(written).toHaveLength(1);
    expect(plain(written[0]!)).toBe(
      '\u2500\u2500 board connected: Veltra Lite SIM0001 at USB 1-1 12:00:00 \u2500\u2500\r\nfirst line\r\nsecond ',
    );
    bridge.emit('hid-rx-data', 'line\r\n');
    drawFrames();
    expect(written.slice(1).map(plain)).toEqual(['line\r\n']);
  });

  it('tells the board\u2019s complete lines as worth announcing, its own notes and echoes not', async () => {
    const { bridge, session, told } = console(new FakeBridge().on('send_cmd', () => null));
    bridge.emit('device-status', false);
    bridge.emit('device-status', true);
    await settle();
    bridge.emit('hid-rx-data', 'OK\r\npartial');
    await session.send('version');
    expect(told).toEqual([
      { lines: ['board connected: Veltra Lite SIM0001 at USB 1-1'], fromBoard: false },
      { lines: ['OK'], fromBoard: true },
      { lines: ['sent: version'], fromBoard: false },
    ]);
  });

  it('sends a command, echoes it on a line of its own and keeps it in the history', async () => {
    const { bridge, session, written, drawFrames, attach } = console(new FakeBridge().on('send_cmd', () => null));
    attach();
    await session.send('   ');
    await session.send('vol 12\r\nreset');
    drawFrames();
    expect(bridge.calls.filter((c) => c.name === 'send_cmd').map((c) => c.args)).toEqual([{ cmd: 'vol 12\r\nreset' }]);
    // Line ends in the command do not break the echo apart.
    expect(written.map(plain)).toEqual(['vol 12 reset\r\n']);
    expect(session.history.previous('')).toBe('vol 12\r\nreset');
  });

  it('says why a command was not sent until the next one goes', async () => {
    let refuse = true;
    const { session } = console(
      new FakeBridge().on('send_cmd', () => {
        if (refuse) throw 'No HID device connected';
        return null;
      }),
    );
    await session.send('version');
    expect(session.state.get().sendError).toBe('No HID device connected');
    refuse = false;
    await session.send('version');
    expect(session.state.get().sendError).toBeNull();
  });

  it('is offline while no board is open', async () => {
    const { bridge, session } = console();
    expect(session.state.get().offline).toBe(false);
    bridge.emit('device-status', false);
    await settle();
    expect(session.state.get().offline).toBe(true);
    bridge.emit('device-status', true);
    await settle();
    expect(session.state.get().offline).toBe(false);
  });

  it('clears the text not drawn yet and starts a fresh line', () => {
    const { bridge, session, written, drawFrames, attach } = console();
    bridge.emit('hid-rx-data', 'ER');
    session.clear();
    attach();
    bridge.emit('hid-rx-data', 'ok\r\n');
    drawFrames();
    // "ER" was held as a possible error mark; after the clear it is gone, not prefixed to "ok".
    expect(written.map(plain)).toEqual(['ok\r\n']);
  });

  it('saves the session through the native dialog under a dated name', async () => {
    const { bridge, session } = console(new FakeBridge().on('dialog.save_text', () => '/home/u/session.txt'));
    expect(await session.save('a\nb\n')).toBe('/home/u/session.txt');
    expect(bridge.calls.find((c) => c.name === 'dialog.save_text')).toMatchObject({
      args: { name: 'veltra-console-2024-01-01-1200.txt', text: 'a\nb\n' },
    });
  });
});

describe('TelemetryController', () => {
  function telemetry(bridge?: FakeBridge) {
    const { bridge: b, client, device } = page(bridge);
    let now = 1000;
    const controller = new TelemetryController(client, device, () => now);
    let changes = 0;
    controller.onChange(() => changes++);
    return { bridge: b, controller, at: (t: number) => (now = t), changes: () => changes };
  }

  it('keeps every sample on its clock and breaks the lines where the board was away', async () => {
    const { bridge, controller, at, changes } = telemetry();
    bridge.emit('device-status', true);
    await settle();
    for (const [t, load] of [[1000, 10], [1001, 30]] as const) {
      at(t);
      bridge.emit('telemetry-update', sample(load));
    }
    at(1002);
    bridge.emit('device-status', false);
    await settle();
    at(1005);
    bridge.emit('device-status', true);
    bridge.emit('telemetry-update', sample(50));
    await settle();
    const data = controller.buffer.window(1005, 60);
    expect(data.time).toEqual([1000, 1001, 1002, 1005]);
    expect(data.columns.cpu_usage_percent).toEqual([10, 30, null, 50]);
    expect(changes()).toBe(4);
  });

  it.each([
    ['the samples in view, to the file chosen', '/tmp/t.csv', { path: '/tmp/t.csv', samples: 2 }],
    ['nothing when the dialog is cancelled', null, null],
  ])('exports %s', async (_name, answer, expected) => {
    const { bridge, controller, at } = telemetry(new FakeBridge().on('dialog.save_text', () => answer));
    for (const t of [1000, 1010, 1020]) {
      at(t);
      bridge.emit('telemetry-update', sample(t - 1000));
    }
    expect(await controller.exportCsv(1005, 1020, new Date(2024, 0, 1, 12, 0, 0))).toEqual(expected);
    const args = bridge.calls.find((c) => c.name === 'dialog.save_text')!.args as { name: string; text: string };
    expect(args.name).toBe('telemetry-20240101-120000.csv');
    expect(args.text.trim().split('\n')).toHaveLength(3); // the header and two samples
  });
});

describe('DiagnosticsController', () => {
  it('runs one report at a time, keeps the last one and says why a run failed', async () => {
    const answers: ((value: unknown) => void)[] = [];
    const failures: ((reason: unknown) => void)[] = [];
    const bridge = new FakeBridge().on(
      'fw_diagnose',
      () => new Promise((resolve, reject) => (answers.push(resolve), failures.push(reject))),
    );
    const diagnostics = new DiagnosticsController(new VeltraClient(bridge));

    const first = diagnostics.diagnose();
    void diagnostics.diagnose();
    expect(diagnostics.state.get().running).toBe(true);
    await settle();
    expect(answers).toHaveLength(1);
    answers[0]!('\nDevice 1-1\n  opened\n');
    await first;
    expect(diagnostics.state.get()).toEqual({ running: false, report: 'Device 1-1\n  opened\n', error: null });

    const second = diagnostics.diagnose();
    await settle();
    failures[1]!('libusb: no permission');
    await second;
    expect(diagnostics.state.get()).toEqual({
      running: false,
      report: 'Device 1-1\n  opened\n',
      error: 'libusb: no permission',
    });

    const third = diagnostics.diagnose();
    expect(diagnostics.state.get().error).toBeNull();
    await settle();
    answers[2]!('Device 1-2\n');
    await third;
    expect(diagnostics.state.get().report).toBe('Device 1-2\n');
  });
});

describe('DeviceController at the page\u2019s start', () => {
  it('shows the running boards before the boards in update mode have answered, the first time only', async () => {
    let answerUboot: (list: unknown) => void = () => {};
    let listed = [board];
    const bridge = new FakeBridge()
      .on('list_devices', () => listed)
      .on('list_uboot_devices', () => new Promise((resolve) => (answerUboot = resolve)));
    const device = new DeviceController(new VeltraClient(bridge));

    const first = device.refresh();
    await settle();
    expect(device.state.get()).toMatchObject({ devices: [board], listed: false, busy: 'listing' });
    answerUboot([ubootEntry('1-3')]);
    await first;
    expect(device.state.get()).toMatchObject({ devices: [board], listed: true, busy: null, uboot: [ubootEntry('1-3')] });

    // Later listings change the table at once, when both lists are in.
    listed = [];
    const again = device.refresh();
    await settle();
    expect(device.state.get().devices).toEqual([board]);
    answerUboot([]);
    await again;
    expect(device.state.get()).toMatchObject({ devices: [], uboot: [] });
  });
});

describe('DeviceController asked to list while a listing is under way', () => {
  // Every listing call waits until the test answers it; `listings` counts the lists of every
  // board asked for (one per listing).
  function slowPage() {
    const pending: (() => void)[] = [];
    const answerAll = async () => {
      while (pending.length > 0) {
        pending.splice(0).forEach((answer) => answer());
        await settle();
      }
    };
    const later = <T>(value: T) => new Promise<T>((resolve) => pending.push(() => resolve(value)));
    const bridge = new FakeBridge()
      .on('list_devices', () => later([board]))
      .on('list_uboot_devices', () => later([]));
    const device = new DeviceController(new VeltraClient(bridge));
    const calls = (name: string, args?: object) =>
      bridge.calls.filter((c) => c.name === name && JSON.stringify(c.args) === JSON.stringify(args)).length;
    const listings = () => calls('list_devices', { all: true });
    return { bridge, device, answerAll, listings, calls };
  }

  const cases: [string, (page: ReturnType<typeof slowPage>) => Promise<void>[], number][] = [
    ['joins it when nothing changed (the Device screen shown during the start-up listing)', ({ device }) => [device.refresh(), device.refresh()], 1],
    ['follows it with one more when a board opened meanwhile, however many ask', ({ device, bridge }) => {
      const asked = [device.refresh()];
      bridge.emit('device-status', true);
      asked.push(device.refresh(), device.refresh());
      return asked;
    }, 2],
    ['follows it with one more when the boards changed outside', ({ device }) => [device.refresh(), device.boardsChanged(), device.boardsChanged()], 2],
    ['follows it with one more when an update started meanwhile', ({ device }) => {
      const first = device.refresh();
      device.setUpdating(true);
      return [first, device.refresh()];
    }, 2],
  ];
  it.each(cases)('%s', async (_, during, expected) => {
    const page = slowPage();
    const asked = during(page);
    let settled = 0;
    asked.forEach((promise) => void promise.then(() => (settled += 1)));
    await page.answerAll();
    expect(settled).toBe(asked.length);
    expect(page.listings()).toBe(expected);
    expect(page.device.state.get()).toMatchObject({ busy: null, devices: [board], listed: true });
  });

  it('answers a late asker once the listing that follows has answered, with what it learned', async () => {
    const page = slowPage();
    void page.device.refresh();
    page.bridge.emit('device-status', true);
    let followed = false;
    void page.device.refresh().then(() => (followed = true));
    await settle();
    expect(followed).toBe(false);
    // The listing that follows asks for the open board too.
    await page.answerAll();
    expect(followed).toBe(true);
    expect(page.calls('list_devices')).toBe(1);
    expect(page.device.state.get()).toMatchObject({ connection: 'connected', board });
  });
});
