// Development only: a stand-in for the window's bridge so the UI can be looked at in an ordinary
// browser (dev/preview.html). It is never part of the built app.
import type { FwUpdateResult, HidDeviceEntry, TelemetrySample, UbootDeviceEntry, VeltraBridge } from '../src/ipc';
import { EventHub } from './event-hub';

const BOARDS: HidDeviceEntry[] = [
  {
    path: '/dev/hidraw3',
    vendor_id: 0x5a10,
    product_id: 0x0101,
    product_string: 'Veltra Lite',
    manufacturer_string: 'Veltra Audio',
    usage_page: 0xff00,
    interface_number: 2,
    location: '1-1',
    serial_number: 'VL2403117',
  },
  {
    path: '/dev/hidraw5',
    vendor_id: 0x4c4a,
    product_id: 0x4155,
    product_string: 'Veltra Pro DSP',
    manufacturer_string: 'Veltra Audio',
    usage_page: 0xff02,
    interface_number: 3,
    location: '1-2',
    serial_number: 'VP2311042',
  },
];

const REPORT = `
device 0x4c4a:0x2542
  open: OK
  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk] claim:OK kdrv_active:Ok(false)
device 0x5a10:0x0101
  open: OK
  iface #0 class 0x01 eps[] claim:FAIL(Resource busy) kdrv_active:Ok(true)
  iface #1 class 0x01 eps[0x82/Isochronous] claim:FAIL(Resource busy) kdrv_active:Ok(true)
  iface #2 class 0x03 eps[0x83/Interrupt,0x03/Interrupt] claim:OK kdrv_active:Ok(false)
`;

// The firmware the boards run, and what an update writes.
const VERSION_BEFORE = '2.4.1';
const VERSION_AFTER = '2.5.0';
const FLASH_CAPACITY = 8 * 1024 * 1024;
const IMAGE_SIZE = 1_572_864;

export class FakeBridge extends EventHub implements VeltraBridge {
  private open: HidDeviceEntry | null = null;
  // USB locations of the boards in update mode (an update that failed after the reboot request).
  private readonly inUpdateMode = new Set<string>();
  private uptime = 3600 * 5 + 42;
  private tick = 0;
  private started = false;

  constructor(options: { telemetry: boolean } = { telemetry: true }) {
    super();
    if (options.telemetry) setInterval(() => this.telemetry(), 500);
  }

  // The board shows up shortly after the page starts listening, as it would after start-up.
  override listen(event: string, handler: (payload: unknown) => void): () => void {
    if (!this.started) {
      this.started = true;
      setTimeout(() => this.openBoard(BOARDS[0]!), 400);
    }
    return super.listen(event, handler);
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    await delay(120);
    switch (command) {
      case 'list_devices': {
        const running = BOARDS.filter((b) => !this.inUpdateMode.has(b.location ?? ''));
        return this.open && !args['all'] ? [this.open] : running;
      }
      case 'list_uboot_devices':
        return [...this.inUpdateMode].map(
          (location): UbootDeviceEntry => ({ location, vendor_id: 0x4c4a, product_id: 0x2542, product_string: 'UBOOT1.00' }),
        );
      case 'leave_uboot_mode': {
        const location = String(args['device']);
        if (!this.inUpdateMode.delete(location)) throw `no board in update mode at USB location ${location}`;
        await delay(600);
        const board = BOARDS.find((b) => b.location === location);
        if (board && !this.open) this.openBoard(board);
        return null;
      }
      case 'connect_hid': {
        const board = BOARDS.find((b) => b.path === args['path']);
        if (!board) throw `Failed to open HID device: hidapi error: ${String(args['path'])}: No such file or directory`;
        if (this.open?.path !== board.path) {
          if (this.open) this.emit('device-status', false);
          this.openBoard(board);
        }
        return null;
      }
      case 'disconnect_hid':
        if (this.open) {
          this.open = null;
          this.emit('device-status', false);
        }
        return null;
      case 'send_cmd':
        if (this.open) setTimeout(() => this.answer(String(args['cmd'])), 60);
        return null;
      case 'flash_firmware_elevated':
        return this.flash(String(args['url']));
      case 'fw_diagnose':
        await delay(400);
        return REPORT;
      case 'trigger_dfu':
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }

  async facility(name: string, operation: string): Promise<unknown> {
    await delay(100);
    const call = `${name}.${operation}`;
    switch (call) {
      case 'core.app_info':
        return {
          name: 'Veltra Connect',
          version: '1.0.0',
          identifier: 'com.veltra.connect',
          bundle_type: null,
          firmware_key: true,
          loader_image: false,
        };
      case 'updater.check':
        await delay(500);
        return {
          version: '1.1.0',
          current_version: '1.0.0',
          notes: 'Faster firmware updates.\nTelemetry shows the top task.\nFixes reconnection after sleep.',
          pub_date: '2025-03-14T09:00:00Z',
        };
      case 'updater.download':
        for (let done = 0; done <= 8_000_000; done += 400_000) {
          this.emit('app-update-progress', { downloaded: done, total: 8_000_000 });
          await delay(150);
        }
        return null;
      case 'updater.install':
        return null;
      default:
        throw `facility call not allowed: ${call}`;
    }
  }

  // Plays an update run as the board would report it, ending with its outcome just before the
  // reply. A URL with "404" fails the download (the board untouched); one with "erase-fails"
  // fails while erasing and leaves the board in update mode.
  async flash(url: string): Promise<null> {
    const started = Date.now();
    const board = this.open ?? BOARDS[0]!;
    await delay(800);
    if (url.includes('404')) {
      const error = `fetch firmware: HTTP status client error (404 Not Found) for url (${url})`;
      this.emitResult(board, started, { ok: false, error, board: 'untouched', image_size: null });
      throw error;
    }
    if (url.includes('erase-fails')) {
      const error = 'command 0xfb00 failed, CSW status 1';
      await this.playStages(STAGES.slice(0, 4));
      this.leaveBoard(board);
      this.emitResult(board, started, { ok: false, error, board: 'update-mode' });
      throw error;
    }
    await this.playStages(this.runStages(12));
    await delay(1200); // the board restarts and is asked its version
    this.emitResult(board, started, { ok: true, error: null, board: 'running', version_after: VERSION_AFTER });
    return null;
  }

  // The "fw-progress" events of a whole run writing `blocks` blocks.
  private runStages(blocks: number): unknown[] {
    return [
      ...STAGES.slice(0, 5),
      ...Array.from({ length: blocks }, (_, i) => ({ percent: Math.floor(((i + 1) * 100) / blocks) })),
      STAGES[5],
      { done: true },
    ];
  }

  private async playStages(events: unknown[]): Promise<void> {
    for (const event of events) {
      await delay(250);
      this.emit('fw-progress', event);
    }
  }

  // The board restarted into update mode: its HID face is gone.
  private leaveBoard(board: HidDeviceEntry): void {
    this.inUpdateMode.add(board.location ?? '');
    if (this.open === board) {
      this.open = null;
      this.emit('device-status', false);
    }
  }

  private emitResult(board: HidDeviceEntry, started: number, outcome: Partial<FwUpdateResult>): void {
    const result: FwUpdateResult = {
      ok: false,
      error: null,
      device: board.location ?? null,
      serial_number: board.serial_number ?? null,
      product: board.product_string,
      board: 'unknown',
      version_before: VERSION_BEFORE,
      version_after: null,
      flash_capacity: FLASH_CAPACITY,
      image_size: IMAGE_SIZE,
      seconds: (Date.now() - started) / 1000,
      ...outcome,
    };
    this.emit('fw-update-result', result);
  }

  private openBoard(board: HidDeviceEntry): void {
    this.open = board;
    this.emit('device-status', true);
    this.emit('hid-rx-data', `\r\nVeltra DSP firmware ${VERSION_BEFORE} (build 311)\r\n`);
    this.emit('hid-rx-data', 'EQ: 10 bands, crossover 2-way\r\n');
    this.emit('hid-rx-data', '\x1b[32mready\x1b[0m\r\n> ');
  }

  private answer(cmd: string): void {
    const reply: Record<string, string> = {
      help: 'commands: help, status, vol <0-30>, eq on|off, reboot\r\n',
      status: 'vol=18 eq=on src=bt a2dp=44100\r\n',
    };
    this.emit('hid-rx-data', reply[cmd.trim()] ?? `OK ${cmd.trim()}\r\n`);
    this.emit('hid-rx-data', '> ');
  }

  telemetry(): void {
    if (!this.open) return;
    this.tick += 1;
    this.uptime += 0.5;
    const load = Math.round(9 + 5 * Math.sin(this.tick / 7) + (this.tick % 23 === 0 ? 18 : 0));
    const free = 41_000 + 3_000 * Math.sin(this.tick / 15);
    const sample: TelemetrySample = {
      cpu_clk_mhz: this.tick % 40 < 30 ? 160 : 96,
      cpu_usage_percent: load,
      curr_task: 3 + (this.tick % 4),
      volume: 18,
      total_ram_kb: 128,
      free_ram_kb: free / 1024,
      used_ram_kb: 128 - free / 1024,
      min_free_ram_kb: 37.5,
      uptime_sec: Math.floor(this.uptime),
      top_task: load > 20 ? 'eq_dsp' : 'a2dp',
    };
    this.emit('telemetry-update', sample);
  }
}

const STAGES = [
  { stage: 'Entering UBOOT\u2026' },
  { stage: 'Preparing loader\u2026' },
  { stage: 'Starting loader\u2026' },
  { stage: 'Erasing\u2026' },
  { stage: 'Writing\u2026' },
  { stage: 'Resetting\u2026' },
] as const;

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
