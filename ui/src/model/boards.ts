import type { BoardsChanged, HidDeviceEntry, UbootDeviceEntry, VeltraClient } from '../ipc';
import type { BoardIdentity, BoardNames } from './updateTarget';

// A board that left both lists while it was expected to restart ("Restart normally", the restart
// into update mode, a firmware update): its row stays, marked as restarting, until it is listed
// again or the wait for it is over.
export interface AwayBoard {
  location: string;
  identity: BoardIdentity | null;
  since: number;
}

// One row of the board list: a running board (its HID interface), a board in update mode, or a
// board that is restarting.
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
  | { kind: 'uboot'; key: string; entry: UbootDeviceEntry; location: string | null; identity: BoardIdentity | null }
  | { kind: 'away'; key: string; location: string; identity: BoardIdentity | null };

// Running boards first, in the order listed, then the boards in update mode (named by the
// running board last seen at their location: in update mode a board shows other ids, the
// loader's product string and no serial number), then those restarting. A board in update mode
// is the same socket as no running board (it has no HID interface meanwhile).
export function boardRows(
  hid: readonly HidDeviceEntry[],
  uboot: readonly UbootDeviceEntry[],
  connectedPath: string | null,
  openErrors: Readonly<Record<string, string>> = {},
  names: BoardNames | null = null,
  away: readonly AwayBoard[] = [],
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
      identity: entry.location !== null ? (names?.at(entry.location) ?? null) : null,
    }),
  );
  for (const board of away) {
    rows.push({ kind: 'away', key: `away:${board.location}`, location: board.location, identity: board.identity });
  }
  return rows;
}

// The locations listed: running boards and boards in update mode.
export function listedLocations(hid: readonly HidDeviceEntry[], uboot: readonly UbootDeviceEntry[]): Set<string> {
  const locations = new Set<string>();
  for (const entry of hid) if (entry.location) locations.add(entry.location);
  for (const entry of uboot) if (entry.location) locations.add(entry.location);
  return locations;
}

// The boards restarting after a new listing: those away before that are still not listed and
// still awaited, and those that were listed (or away) before, are not now and are expected to
// restart. Boards whose location is unknown cannot be followed and are not kept.
export function boardsAway(
  before: ReadonlySet<string>,
  now: ReadonlySet<string>,
  away: readonly AwayBoard[],
  expected: (location: string) => boolean,
  names: BoardNames,
  at: number,
): AwayBoard[] {
  const kept = away.filter((board) => !now.has(board.location) && expected(board.location));
  const keptLocations = new Set(kept.map((board) => board.location));
  for (const location of before) {
    if (now.has(location) || keptLocations.has(location) || !expected(location)) continue;
    kept.push({ location, identity: names.at(location), since: at });
  }
  return kept;
}

// The boards a restart brought into update mode that are there still; boards whose location is
// unknown are counted by number.
export function stillInUpdateMode(
  arrived: readonly UbootDeviceEntry[],
  now: readonly UbootDeviceEntry[],
): UbootDeviceEntry[] {
  const locations = new Set(now.map((b) => b.location).filter((l) => l !== null));
  let unknownLeft = now.filter((b) => b.location === null).length;
  return arrived.filter((b) => {
    if (b.location !== null) return locations.has(b.location);
    unknownLeft -= 1;
    return unknownLeft >= 0;
  });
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

// Serial number and location after a line that already names the board
// ("serial SIM0001 \u00b7 USB 1-2"); empty when neither is known.
export function serialAndLocation(serial: string | null | undefined, location: string | null | undefined): string {
  return [serial ? `serial ${serial}` : null, location ? `USB ${location}` : null]
    .filter((part) => part !== null)
    .join(' \u00b7 ');
}

// Whether a "boards-changed" payload has the shape the page relies on.
export function isBoardsChanged(payload: unknown): payload is BoardsChanged {
  const boards = payload as Partial<BoardsChanged> | null;
  return typeof boards === 'object' && boards !== null && Array.isArray(boards.running) && Array.isArray(boards.update_mode);
}

// Resolves true as soon as the boards pass `check` — the set known now (`known`), else a set
// the native side reports ("boards-changed") — and false once `wait(ms)` is over. It asks the
// native side nothing: the sets come to it.
export function untilBoards(
  client: VeltraClient,
  check: (boards: BoardsChanged) => boolean,
  ms: number,
  wait: (ms: number) => Promise<void>,
  known: BoardsChanged | null = null,
): Promise<boolean> {
  if (known !== null && check(known)) return Promise.resolve(true);
  return new Promise((resolve) => {
    let done = false;
    const finish = (passed: boolean) => {
      if (done) return;
      done = true;
      stop();
      resolve(passed);
    };
    const stop = client.listen('boards-changed', (boards) => {
      if (isBoardsChanged(boards) && check(boards)) finish(true);
    });
    void wait(ms).then(() => finish(false));
  });
}
