// Typed client for the page ↔ native bridge (docs/ipc-bridge.md). The window injects
// `window.__veltra`; nothing else in the UI touches it.

import type { EVENTS, PAGE_COMMANDS, PAGE_FACILITY_CALLS } from './generated/contract';

export interface VeltraBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  facility(name: string, operation: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface HidDeviceEntry {
  path: string;
  vendor_id: number;
  product_id: number;
  product_string: string;
  manufacturer_string: string;
  usage_page: number;
  interface_number: number;
  // USB location ("1-4.2"); null when the platform cannot tell. Absent from older hosts.
  location?: string | null;
  serial_number?: string | null;
}

// A board attached in update mode (UBOOT).
export interface UbootDeviceEntry {
  location: string | null;
  vendor_id: number;
  product_id: number;
  product_string: string | null;
}

export interface TelemetrySample {
  cpu_clk_mhz: number;
  cpu_usage_percent: number;
  curr_task: number;
  volume: number;
  total_ram_kb: number;
  free_ram_kb: number;
  used_ram_kb: number;
  min_free_ram_kb: number;
  uptime_sec: number;
  top_task: string;
}

export type FlashProgress = { stage: string } | { percent: number } | { done: true };

// Where the board is after an update, as the native side found it by listing only:
// 'untouched': the update ended before the reboot request; 'running': running its firmware at
// `device` (after success: it came back); 'update-mode': in update mode at `device`; 'gone':
// nothing at `device`; 'unknown': no location to look at.
export type BoardWhereabouts = 'untouched' | 'running' | 'update-mode' | 'gone' | 'unknown';

// "fw-update-result": sent once at the end of every update, just before the command's reply.
export interface FwUpdateResult {
  ok: boolean;
  // Exactly the reply's error text; null on success.
  error: string | null;
  // The USB location the update went to; null when it is not known.
  device: string | null;
  serial_number: string | null;
  // The running board's product name, when it was known.
  product: string | null;
  board: BoardWhereabouts;
  // The board's answers to `version` before the update and after it came back.
  version_before: string | null;
  version_after: string | null;
  // Bytes of the target's flash (null: unknown, the size check was skipped) and of the image.
  flash_capacity: number | null;
  image_size: number | null;
  seconds: number;
}

export interface FirmwareUpdateRequest {
  url: string;
  nonce: string;
  sha256: string;
  token?: string | null;
  // The USB location of the board to update; absent: the native side chooses.
  device?: string | null;
}

export interface FirmwareFileRequest {
  path: string;
  nonce: string;
  sha256: string;
  device?: string | null;
}

export interface DownloadProgress {
  received: number;
  total: number | null;
}

// The file chosen in the native open dialog; null when the user cancelled.
export interface ChosenFile {
  path: string;
  name: string;
  size: number;
  sha256: string;
}

export interface Commands {
  list_devices: { args: { all?: boolean } | undefined; result: HidDeviceEntry[] };
  connect_hid: { args: { path: string }; result: null };
  disconnect_hid: { args: { hold?: boolean } | undefined; result: null };
  send_cmd: { args: { cmd: string }; result: null };
  flash_firmware_elevated: { args: FirmwareUpdateRequest; result: null };
  fw_diagnose: { args: undefined; result: string };
  trigger_dfu: { args: { device?: string | null } | undefined; result: null };
  flash_firmware_file: { args: FirmwareFileRequest; result: null };
  list_uboot_devices: { args: undefined; result: UbootDeviceEntry[] };
  leave_uboot_mode: { args: { device: string }; result: null };
}

export interface AppUpdateProgress {
  downloaded: number;
  total: number | null;
}

export interface Events {
  'hid-rx-data': string;
  'device-status': boolean;
  'telemetry-update': TelemetrySample;
  'fw-progress': FlashProgress;
  'fw-download-progress': DownloadProgress;
  'fw-update-result': FwUpdateResult;
  'menu-check-app-update': null;
  'menu-update-firmware': null;
  // Emitted by the updater facility while `download` runs.
  'app-update-progress': AppUpdateProgress;
  // The reconnection scan could not open a board (error null: that board opened or left).
  'hid-open-error': HidOpenError;
  // Every board attached, whenever that set changes (a state: a page that loads later gets it).
  'boards-changed': BoardsChanged;
}

// What `list_devices {all: true}` and `list_uboot_devices` would answer now; a list that could
// not be made is empty and its error says why.
export interface BoardsChanged {
  running: HidDeviceEntry[];
  running_error: string | null;
  update_mode: UbootDeviceEntry[];
  update_mode_error: string | null;
}

export interface HidOpenError {
  path: string;
  error: string | null;
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  bundle_type: string | null;
  firmware_key: boolean;
  loader_image: boolean;
}

export interface UpdateInfo {
  version: string;
  current_version: string;
  notes: string;
  pub_date: string | null;
}

export interface Facilities {
  'core.app_info': { args: undefined; result: AppInfo };
  'updater.check': { args: undefined; result: UpdateInfo | null };
  'updater.download': { args: undefined; result: null };
  'updater.install': { args: undefined; result: null };
  'updater.download_and_install': { args: undefined; result: null };
  'process.restart': { args: undefined; result: never };
  'opener.open_url': { args: { url: string }; result: null };
  'dialog.open_file': { args: { title: string }; result: ChosenFile | null };
  'dialog.save_text': { args: { title: string; name: string; text: string }; result: string | null };
}

export type CommandName = keyof Commands;
export type EventName = keyof Events;
export type FacilityCall = keyof Facilities;

// The maps above name exactly what config/contract.json lists for the page: a name added or
// dropped on one side only fails the type check (the contract test compares the table with what
// the native side registers).
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Holds<T extends true> = T;
export type ContractChecks = [
  Holds<Same<CommandName, (typeof PAGE_COMMANDS)[number]>>,
  Holds<Same<EventName, (typeof EVENTS)[number]>>,
  Holds<Same<FacilityCall, (typeof PAGE_FACILITY_CALLS)[number]>>,
];

type ArgsParam<A> = [A] extends [undefined] ? [] : undefined extends A ? [args?: A] : [args: A];

// A failed call. `message` is the native side's text, exactly as it was sent.
export class IpcError extends Error {
  constructor(
    message: string,
    readonly call: string,
  ) {
    super(message);
    this.name = 'IpcError';
  }
}

// The text a rejection carries. The bridge rejects with a plain string; a platform may wrap it in
// an Error, whose message is then the text.
export function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === undefined) return 'unknown error';
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

export function errorMessage(error: unknown): string {
  return error instanceof IpcError ? error.message : rejectionText(error);
}

function isBridge(value: unknown): value is VeltraBridge {
  if (typeof value !== 'object' || value === null) return false;
  const b = value as Record<string, unknown>;
  return (
    typeof b['invoke'] === 'function' &&
    typeof b['listen'] === 'function' &&
    typeof b['facility'] === 'function'
  );
}

// The bridge the window injected, or null when the page runs anywhere else (a plain browser).
export function findBridge(scope: object = globalThis): VeltraBridge | null {
  const candidate = (scope as { __veltra?: unknown }).__veltra;
  return isBridge(candidate) ? candidate : null;
}

export class VeltraClient {
  constructor(private readonly bridge: VeltraBridge) {}

  async invoke<K extends CommandName>(
    command: K,
    ...args: ArgsParam<Commands[K]['args']>
  ): Promise<Commands[K]['result']> {
    try {
      const payload = args[0] as Record<string, unknown> | undefined;
      const result = payload === undefined
        ? await this.bridge.invoke(command)
        : await this.bridge.invoke(command, payload);
      return result as Commands[K]['result'];
    } catch (reason) {
      throw new IpcError(rejectionText(reason), command);
    }
  }

  listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
    return this.bridge.listen(event, (payload) => handler(payload as Events[E]));
  }

  async facility<K extends FacilityCall>(
    call: K,
    ...args: ArgsParam<Facilities[K]['args']>
  ): Promise<Facilities[K]['result']> {
    const dot = call.indexOf('.');
    const name = call.slice(0, dot);
    const operation = call.slice(dot + 1);
    try {
      const payload = args[0] as Record<string, unknown> | undefined;
      const result = payload === undefined
        ? await this.bridge.facility(name, operation)
        : await this.bridge.facility(name, operation, payload);
      return result as Facilities[K]['result'];
    } catch (reason) {
      throw new IpcError(rejectionText(reason), call);
    }
  }

  listDevices(all = false): Promise<HidDeviceEntry[]> {
    return all ? this.invoke('list_devices', { all: true }) : this.invoke('list_devices');
  }
  listUbootDevices(): Promise<UbootDeviceEntry[]> {
    return this.invoke('list_uboot_devices');
  }
  leaveUbootMode(device: string): Promise<null> {
    return this.invoke('leave_uboot_mode', { device });
  }
  flashFirmwareFile(request: FirmwareFileRequest): Promise<null> {
    return this.invoke('flash_firmware_file', request);
  }
  connectHid(path: string): Promise<null> {
    return this.invoke('connect_hid', { path });
  }
  // `hold`: the user's own disconnect, which the automatic reconnection respects.
  disconnectHid(hold = false): Promise<null> {
    return hold ? this.invoke('disconnect_hid', { hold: true }) : this.invoke('disconnect_hid');
  }
  sendCmd(cmd: string): Promise<null> {
    return this.invoke('send_cmd', { cmd });
  }
  flashFirmware(request: FirmwareUpdateRequest): Promise<null> {
    return this.invoke('flash_firmware_elevated', request);
  }
  diagnose(): Promise<string> {
    return this.invoke('fw_diagnose');
  }
  triggerDfu(device?: string): Promise<null> {
    return device === undefined ? this.invoke('trigger_dfu') : this.invoke('trigger_dfu', { device });
  }
}
