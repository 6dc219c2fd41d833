import type { HidDeviceEntry, UbootDeviceEntry } from '../ipc';

// One row of the board list: a running board (its HID interface) or a board in update mode.
export type BoardRow =
  | {
      kind: 'hid';
      key: string;
      entry: HidDeviceEntry;
      location: string | null;
      serial: string | null;
      connected: boolean;
      // The reconnection could not open it; the native side's text.
      openError: string | null;
    }
  | { kind: 'uboot'; key: string; entry: UbootDeviceEntry; location: string | null };

// Running boards first, in the order listed, then the boards in update mode. A board in update
// mode is the same socket as no running board (it has no HID interface meanwhile).
export function boardRows(
  hid: readonly HidDeviceEntry[],
  uboot: readonly UbootDeviceEntry[],
  connectedPath: string | null,
  openErrors: Readonly<Record<string, string>> = {},
): BoardRow[] {
  const rows: BoardRow[] = hid.map((entry) => ({
    kind: 'hid',
    key: `hid:${entry.path}`,
    entry,
    location: entry.location ?? null,
    serial: entry.serial_number ?? null,
    connected: entry.path === connectedPath,
    openError: openErrors[entry.path] ?? null,
  }));
  uboot.forEach((entry, index) =>
    rows.push({
      kind: 'uboot',
      key: `uboot:${entry.location ?? `#${index}`}`,
      entry,
      location: entry.location,
    }),
  );
  return rows;
}

// The locations that are in update mode now and were not before: the boards a restart into
// update mode brought there. Boards whose location is unknown are counted by number.
export function arrivedInUpdateMode(
  before: readonly UbootDeviceEntry[],
  after: readonly UbootDeviceEntry[],
): UbootDeviceEntry[] {
  const known = new Set(before.map((b) => b.location).filter((l) => l !== null));
  const unknownBefore = before.filter((b) => b.location === null).length;
  let unknownSeen = 0;
  return after.filter((b) => {
    if (b.location !== null) return !known.has(b.location);
    unknownSeen += 1;
    return unknownSeen > unknownBefore;
  });
}

// What the check after a restart into update mode says.
export function arrivalReport(arrived: readonly UbootDeviceEntry[]): string {
  if (arrived.length === 0) {
    return 'No board arrived in update mode. A board whose firmware does not answer the request stays as it is; unplug it, hold its boot button (if it has one) and plug it in again.';
  }
  const where = arrived.map((b) => (b.location ? `USB ${b.location}` : 'unknown location'));
  return `${arrived.length === 1 ? 'One board is' : `${arrived.length} boards are`} now in update mode (${where.join(', ')}). Update its firmware, or choose \u201cRestart normally\u201d.`;
}

// The firmware version in a board's answer to `version` ("version 1.4.2" → "1.4.2"); null when
// the line is no such answer.
export function versionFromLine(line: string): string | null {
  const match = /^\s*(?:firmware\s+)?version[:\s]+(\S.*?)\s*$/i.exec(line);
  return match ? match[1]! : null;
}

// The words for a board in a sentence: product and location.
export function boardLabel(product: string | null, location: string | null): string {
  const name = product && product.trim() !== '' ? product : 'Board';
  return location ? `${name} at USB ${location}` : name;
}
