import type { FwUpdateResult, HidDeviceEntry } from '../ipc';
import type { DeviceState } from './device';

// Which board, in words that tell twins apart: product, serial number and USB location
// ("Veltra Lite SIM0002 at USB 1-2").
export interface BoardIdentity {
  product: string | null;
  serial: string | null;
  location: string | null;
}

export function boardName(board: BoardIdentity): string {
  const product = board.product?.trim() ? board.product.trim() : 'Board';
  const serial = board.serial?.trim() ? ` ${board.serial.trim()}` : '';
  return `${product}${serial}${board.location ? ` at USB ${board.location}` : ''}`;
}

// What the running board at each USB location was last seen to be. A board in update mode
// reports only the download mode's product string ("UBOOT1.00"), so it is named by what ran in
// the same socket before.
export class BoardNames {
  private readonly byLocation = new Map<string, { product: string | null; serial: string | null }>();

  learn(devices: readonly HidDeviceEntry[]): void {
    for (const d of devices) {
      if (d.location) this.byLocation.set(d.location, { product: d.product_string, serial: d.serial_number ?? null });
    }
  }

  learnResult(result: FwUpdateResult): void {
    if (result.device && (result.product !== null || result.serial_number !== null)) {
      this.byLocation.set(result.device, { product: result.product, serial: result.serial_number });
    }
  }

  // The board last seen running at `location`; null when none was.
  at(location: string): BoardIdentity | null {
    const seen = this.byLocation.get(location);
    return seen ? { ...seen, location } : null;
  }
}

// A choice of the board to update: its USB location.
export interface TargetOption {
  value: string;
  label: string;
  board: BoardIdentity;
  version: string | null;
  // What the board is doing when it is not simply running.
  mode: 'running' | AbsentTarget['mode'];
}

// The board the last update went to while it is not listed: it is restarting (or in update
// mode, before the list shows it there). The native side waits for such a board, so it stays a
// choice.
export interface AbsentTarget {
  location: string;
  board: BoardIdentity;
  mode: 'update-mode' | 'restarting' | 'updating';
}

const MODE_WORDS = { 'update-mode': 'in update mode', restarting: 'restarting', updating: 'being updated' } as const;

export function targetOptions(
  state: DeviceState,
  names: BoardNames = new BoardNames(),
  absent: AbsentTarget | null = null,
): TargetOption[] {
  const options: TargetOption[] = [];
  const connectedPath = state.connection === 'connected' ? (state.board?.path ?? null) : null;
  for (const entry of state.devices) {
    if (!entry.location) continue;
    const connected = entry.path === connectedPath;
    // A board with several interfaces is one choice, the connected interface's.
    const same = options.findIndex((o) => o.value === entry.location);
    if (same !== -1 && !connected) continue;
    const version = connected ? state.version : null;
    const board = { product: entry.product_string, serial: entry.serial_number ?? null, location: entry.location };
    const option: TargetOption = {
      value: entry.location,
      label: [boardName(board), version ? `firmware ${version}` : null, connected ? 'connected' : null]
        .filter(Boolean)
        .join(' \u00b7 '),
      board,
      version,
      mode: 'running',
    };
    if (same === -1) options.push(option);
    else options[same] = option;
  }
  for (const entry of state.uboot) {
    if (!entry.location) continue;
    const board = names.at(entry.location) ?? { product: null, serial: null, location: entry.location };
    options.push({ value: entry.location, label: `${boardName(board)} \u00b7 in update mode`, board, version: null, mode: 'update-mode' });
  }
  if (absent && !options.some((o) => o.value === absent.location)) {
    options.push({
      value: absent.location,
      label: `${boardName(absent.board)} \u00b7 ${MODE_WORDS[absent.mode]}`,
      board: absent.board,
      version: null,
      mode: absent.mode,
    });
  }
  return options;
}

// The board in the confirmation: name, then what it runs or that it is in update mode.
export function confirmationBoard(option: TargetOption | null): string {
  if (option === null) return 'the attached board';
  const note =
    option.mode !== 'running' ? `(${MODE_WORDS[option.mode]})` : option.version ? `(firmware ${option.version})` : null;
  return note ? `${boardName(option.board)} ${note}` : boardName(option.board);
}
