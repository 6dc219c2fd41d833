import {
  errorMessage,
  type BoardsChanged,
  type HidDeviceEntry,
  type HidOpenError,
  type UbootDeviceEntry,
  type VeltraClient,
} from '../ipc';
import {
  arrivalReport,
  arrivedInUpdateMode,
  boardsAway,
  isBoardsChanged,
  listedLocations,
  stillInUpdateMode,
  untilBoards,
  versionFromLine,
  type AwayBoard,
} from './boards';
import { deviceHint } from './hints';
import { Store } from './store';
import { BoardNames } from './updateTarget';

// 'unknown' until the board's state is first seen: the native side reports changes only.
export type Connection = 'unknown' | 'connected' | 'disconnected';

export type DeviceNotice =
  | null
  | 'lost' // an open board went away without being asked to
  | 'disconnected'; // the user disconnected

// The restart into update mode and the check that follows it. Once done, `arrived` are the
// boards it brought into update mode that are there still: the report names only those, and
// goes once none is left.
export interface RestartCheck {
  phase: 'restarting' | 'checking' | 'done';
  report: string | null;
  arrived: UbootDeviceEntry[];
}

export interface DeviceState {
  connection: Connection;
  board: HidDeviceEntry | null;
  devices: HidDeviceEntry[];
  listed: boolean;
  busy: null | 'listing' | 'connecting' | 'disconnecting';
  // The path a connect is under way for, so its row can say so.
  connectingPath: string | null;
  notice: DeviceNotice;
  error: string | null;
  hint: string | null;
  // Boards the automatic reconnection could not open, by path, with the native side's text.
  openErrors: Record<string, string>;
  // Boards in update mode, and why they could not be listed.
  uboot: UbootDeviceEntry[];
  ubootError: string | null;
  // The connected board's answer to `version`.
  version: string | null;
  // The location a "Restart normally" is under way for.
  leaving: string | null;
  restart: RestartCheck | null;
  // The boards that are restarting.
  away: AwayBoard[];
  // A firmware update runs (the page that owns both says so).
  updating: boolean;
}

// How long the page waits for boards to show up in update mode.
export const RESTART_CHECK_MS = 6000;
const VERSION_WAIT_MS = 3000;
// How long a board that restarts may stay away before its row goes: as long as the native side
// waits for a board to come back in update mode, or running after an update.
export const RESTART_GRACE_MS = 20000;

// Nothing known yet: no board seen, nothing under way.
export function initialDeviceState(): DeviceState {
  return {
    connection: 'unknown',
    board: null,
    devices: [],
    listed: false,
    busy: null,
    connectingPath: null,
    notice: null,
    error: null,
    hint: null,
    openErrors: {},
    uboot: [],
    ubootError: null,
    version: null,
    leaving: null,
    restart: null,
    away: [],
    updating: false,
  };
}

export class DeviceController {
  readonly state = new Store<DeviceState>(initialDeviceState());
  // A "device-status" false that the user's own request will cause.
  private expectingClose = false;
  // Counts what the page learned that may have changed the boards (a board opened or lost, an
  // update started or ended, a board sent out of update mode): a listing reflects the count at
  // its start.
  private changes = 0;
  // The listing under way, and the listing asked to follow it.
  private listing: { done: Promise<void>; reflects: number } | null = null;
  private followUp: Promise<void> | null = null;
  // The running board last seen at each location, which names it in update mode.
  readonly names = new BoardNames();
  // Until when boards are expected to restart: every board, and boards by location.
  private allRestartUntil = 0;
  private restartUntil = new Map<string, number>();
  // Drops the rows of boards that restarted and did not come back in time, without a new set.
  private awayTimer: ReturnType<typeof setTimeout> | undefined;
  // Board text seen while the answer to `version` is awaited; null when none is awaited.
  private versionText: string | null = null;
  private versionTimer: ReturnType<typeof setTimeout> | undefined;
  // The board asked for its version since it was opened: asked once per connection.
  private versionAskedOf: string | null = null;

  constructor(
    private readonly client: VeltraClient,
    private readonly wait: (ms: number) => Promise<void> = (ms) =>
      new Promise((resolve) => setTimeout(resolve, ms)),
    private readonly now: () => number = () => Date.now(),
  ) {
    client.listen('device-status', (open) => this.onStatus(open));
    client.listen('hid-rx-data', (text) => this.onText(text));
    client.listen('hid-open-error', (event) => this.onOpenError(event));
    // The native side reports every board whenever the set changes: the lists stay current
    // without asking.
    client.listen('boards-changed', (boards) => this.onBoards(boards));
    // Telemetry only flows from an open board: that tells the state when the page was loaded
    // after the board was opened. Later, samples still on their way when the board closes must
    // not reopen it, so only an unknown state learns from them.
    client.listen('telemetry-update', () => {
      if (this.state.get().connection === 'unknown') this.onStatus(true);
    });
  }

  // Lists the boards. A listing under way is joined when nothing has changed since it started;
  // otherwise one more listing follows it (one, however many ask meanwhile).
  refresh(): Promise<void> {
    const { busy } = this.state.get();
    if (busy === 'connecting' || busy === 'disconnecting') return Promise.resolve();
    const under = this.listing;
    if (under === null) return this.startListing();
    if (under.reflects === this.changes) return under.done;
    this.followUp ??= under.done.then(() => {
      this.followUp = null;
      return this.refresh();
    });
    return this.followUp;
  }

  // The boards changed outside this controller (an update ended, a board left update mode): a
  // listing under way may not show it.
  boardsChanged(): Promise<void> {
    this.changes += 1;
    return this.refresh();
  }

  private startListing(): Promise<void> {
    // Known as under way before anything is told of it: a listener that asks again joins it.
    let finished: () => void = () => {};
    const listing = { done: new Promise<void>((resolve) => (finished = resolve)), reflects: this.changes };
    this.listing = listing;
    void this.listIntoState().finally(() => {
      this.listing = null;
      finished();
    });
    return listing.done;
  }

  private async listIntoState(): Promise<void> {
    this.state.set({ busy: 'listing', error: null, hint: null });
    try {
      this.state.set(this.tracked(await this.listBoards()));
    } catch (error) {
      this.showError(error);
    } finally {
      this.state.set({ busy: null });
    }
  }

  // The open board alone (which one it is), every board and those in update mode, asked for
  // together: the native side answers each on its own thread.
  private async listBoards(): Promise<Partial<DeviceState>> {
    const connected = this.state.get().connection === 'connected';
    const first = !this.state.get().listed;
    // Listing boards in update mode opens each briefly: never while an update is writing to one.
    const inUpdateMode = this.state.get().updating
      ? null
      : this.client.listUbootDevices().then(
          (list) => [list, null] as const,
          (error: unknown) => [[] as UbootDeviceEntry[], errorMessage(error)] as const,
        );
    const [open, devices] = await Promise.all([
      connected ? this.client.listDevices() : [],
      this.client.listDevices(true),
    ]);
    const running = { devices, ...this.boardFrom(open, devices) };
    if (inUpdateMode === null) return { ...running, listed: true };
    // The first time, the running boards show as soon as they are known (the page's start waits
    // for nothing else); the boards in update mode join them.
    if (first && devices.length > 0) this.state.set(this.tracked(running));
    const [uboot, ubootError] = await inUpdateMode;
    return { ...running, listed: true, uboot, ubootError };
  }

  async connect(path: string): Promise<void> {
    if (this.state.get().busy) return;
    const previous = this.state.get().board;
    this.expectingClose = previous !== null && previous.path !== path;
    this.state.set({ busy: 'connecting', connectingPath: path, error: null, hint: null });
    try {
      await this.client.connectHid(path);
      const entry = this.state.get().devices.find((d) => d.path === path) ?? null;
      const { [path]: _opened, ...openErrors } = this.state.get().openErrors;
      this.state.set({ connection: 'connected', board: entry, notice: null, openErrors });
      if (previous?.path !== path) this.askVersion(path);
    } catch (error) {
      // A failed connect has closed whatever board was open before. The board's problem stays
      // on its row (and a permission notice stays up) after the error box has gone.
      this.state.set({
        connection: 'disconnected',
        board: null,
        openErrors: { ...this.state.get().openErrors, [path]: errorMessage(error) },
      });
      this.showError(error);
    } finally {
      this.expectingClose = false;
      this.state.set({ busy: null, connectingPath: null });
    }
  }

  async disconnect(): Promise<void> {
    if (this.state.get().busy) return;
    this.expectingClose = true;
    this.state.set({ busy: 'disconnecting', error: null, hint: null });
    try {
      await this.client.disconnectHid(true);
      this.state.set({ connection: 'disconnected', board: null, notice: 'disconnected', version: null });
    } catch (error) {
      this.showError(error);
    } finally {
      this.expectingClose = false;
      this.state.set({ busy: null });
    }
    await this.refresh();
  }

  // Sends the reboot request to one board (or to every running board) and then follows for a
  // few seconds, through the sets the native side reports, which boards arrive in update mode.
  async restartIntoUpdateMode(device?: string): Promise<void> {
    if (this.state.get().restart && this.state.get().restart?.phase !== 'done') return;
    this.state.set({ restart: { phase: 'restarting', report: null, arrived: [] }, error: null, hint: null });
    this.expectRestart(device === undefined ? 'all' : [device]);
    // The boards already in update mode did not arrive: known from the sets, else asked once.
    const before = this.state.get().listed
      ? this.state.get().uboot
      : await this.client.listUbootDevices().catch(() => [] as UbootDeviceEntry[]);
    try {
      await this.client.triggerDfu(device);
    } catch (error) {
      this.state.set({ restart: null });
      this.showError(error);
      return;
    }
    this.state.set({ restart: { phase: 'checking', report: null, arrived: [] } });
    // One board asked: done as soon as it is there. Every board: they arrive one by one.
    const arrivedThere = (boards: BoardsChanged) =>
      device !== undefined && boards.update_mode.some((b) => b.location === device);
    await untilBoards(this.client, arrivedThere, RESTART_CHECK_MS, this.wait, this.knownBoards());
    const arrived = arrivedInUpdateMode(before, this.state.get().uboot);
    this.state.set({ restart: { phase: 'done', report: arrivalReport(arrived), arrived } });
  }

  // A board left in update mode restarts the firmware in its flash.
  async leaveUpdateMode(location: string): Promise<void> {
    if (this.state.get().leaving !== null) return;
    this.state.set({ leaving: location, error: null, hint: null });
    this.expectRestart([location]);
    try {
      await this.client.leaveUbootMode(location);
      this.state.set(this.tracked({ uboot: this.state.get().uboot.filter((b) => b.location !== location) }));
    } catch (error) {
      this.showError(error);
    } finally {
      this.state.set({ leaving: null });
    }
    await this.boardsChanged();
  }

  // A firmware update started or ended. After it the board restarts: its row waits for it.
  setUpdating(running: boolean): void {
    if (running === this.state.get().updating) return;
    // A listing meanwhile lists the boards in update mode only while no update runs.
    this.changes += 1;
    if (!running) this.expectRestart('all');
    this.state.set({ updating: running });
    // The rows kept during the update now wait out the restart.
    if (!running) this.state.set(this.tracked({}));
  }

  private expectRestart(locations: readonly string[] | 'all'): void {
    const until = this.now() + RESTART_GRACE_MS;
    if (locations === 'all') this.allRestartUntil = until;
    else for (const location of locations) this.restartUntil.set(location, until);
  }

  private restartExpected(location: string): boolean {
    if (this.state.get().updating) return true;
    return this.now() < Math.max(this.allRestartUntil, this.restartUntil.get(location) ?? 0);
  }

  // A change of the lists, with what follows from it: the boards seen, the boards that are
  // restarting, and what is left of the report of the last restart into update mode.
  private tracked(patch: Partial<DeviceState>): Partial<DeviceState> {
    const current = this.state.get();
    const devices = patch.devices ?? current.devices;
    const uboot = patch.uboot ?? current.uboot;
    this.names.learn(devices);
    const before = listedLocations(current.devices, current.uboot);
    for (const board of current.away) before.add(board.location);
    const now = listedLocations(devices, uboot);
    const away = boardsAway(before, now, current.away, (l) => this.restartExpected(l), this.names, this.now());
    this.expireAwayLater(away);
    return { ...patch, away, restart: restartLeft(current.restart, uboot) };
  }

  // The set the native side reported. A running list that could not be made leaves the rows
  // as they are (the next set may have it); the error of the list in update mode is shown.
  private onBoards(boards: unknown): void {
    if (!isBoardsChanged(boards)) return;
    const patch: Partial<DeviceState> = { uboot: boards.update_mode, ubootError: boards.update_mode_error ?? null };
    if (boards.running_error == null) {
      Object.assign(patch, { devices: boards.running, listed: true }, this.boardFrom([], boards.running));
    }
    this.state.set(this.tracked(patch));
  }

  // The boards as the last set (or listing) left them, in the set's shape.
  private knownBoards(): BoardsChanged {
    const { devices, uboot, ubootError } = this.state.get();
    return { running: devices, running_error: null, update_mode: uboot, update_mode_error: ubootError };
  }

  // Rows of restarting boards go when their wait is over, even if no set comes meanwhile.
  private expireAwayLater(away: readonly AwayBoard[]): void {
    clearTimeout(this.awayTimer);
    this.awayTimer = undefined;
    if (away.length === 0 || this.state.get().updating) return;
    const ends = away.map((b) => Math.max(this.allRestartUntil, this.restartUntil.get(b.location) ?? 0));
    const delay = Math.max(0, Math.min(...ends) - this.now());
    this.awayTimer = setTimeout(() => this.state.set(this.tracked({})), delay + 1);
  }

  // Asks the board for its version once; the first answer line within a few seconds is kept.
  private askVersion(path: string | null): void {
    if (path !== null && path === this.versionAskedOf) return;
    this.versionAskedOf = path;
    this.state.set({ version: null });
    this.versionText = '';
    clearTimeout(this.versionTimer);
    this.versionTimer = setTimeout(() => (this.versionText = null), VERSION_WAIT_MS);
    this.client.sendCmd('version').catch(() => (this.versionText = null));
  }

  private onText(text: string): void {
    if (this.versionText === null || typeof text !== 'string') return;
    this.versionText += text;
    for (const line of this.versionText.split(/\r?\n/)) {
      const version = versionFromLine(line);
      if (version === null) continue;
      this.versionText = null;
      clearTimeout(this.versionTimer);
      this.state.set({ version });
      return;
    }
  }

  private onStatus(open: boolean): void {
    this.changes += 1;
    if (open) {
      const wasOpen = this.state.get().connection === 'connected';
      this.state.set({ connection: 'connected', notice: null });
      // Learn which board it is (while one is open the list holds just that board), then ask
      // its version: its answer comes after the line that names the board.
      void this.refresh().then(() => {
        // A connect under way asks by itself once it has its answer.
        const { connection, busy, board } = this.state.get();
        if (!wasOpen && connection === 'connected' && busy !== 'connecting') this.askVersion(board?.path ?? null);
      });
      return;
    }
    // Already closed (the reply to the user's disconnect can arrive before this event): the
    // notice that was given stands.
    if (this.state.get().connection === 'disconnected') return;
    const wasOpen = this.state.get().connection === 'connected';
    const notice: DeviceNotice = this.expectingClose ? 'disconnected' : wasOpen ? 'lost' : null;
    this.versionAskedOf = null;
    this.state.set({ connection: 'disconnected', board: null, notice, version: null });
    if (notice === 'lost') void this.refresh();
  }

  private onOpenError(event: HidOpenError): void {
    if (typeof event?.path !== 'string') return;
    const openErrors = { ...this.state.get().openErrors };
    if (typeof event.error === 'string') openErrors[event.path] = event.error;
    else delete openErrors[event.path];
    this.state.set({ openErrors });
  }

  // The open board's entry, taken from the full list where it is there (it may say more).
  private boardFrom(open: HidDeviceEntry[], devices: HidDeviceEntry[]): Partial<DeviceState> {
    if (this.state.get().connection !== 'connected') return {};
    const path = open.length === 1 ? open[0]!.path : this.state.get().board?.path;
    if (path === undefined) return { board: null };
    return { board: devices.find((d) => d.path === path) ?? open[0] ?? null };
  }

  private showError(error: unknown): void {
    const text = errorMessage(error);
    this.state.set({ error: text, hint: deviceHint(text) });
  }
}

// The report of the last restart into update mode, for the boards still in update mode.
function restartLeft(restart: RestartCheck | null, uboot: readonly UbootDeviceEntry[]): RestartCheck | null {
  if (restart === null || restart.phase !== 'done' || restart.arrived.length === 0) return restart;
  const still = stillInUpdateMode(restart.arrived, uboot);
  if (still.length === 0) return null;
  if (still.length === restart.arrived.length) return restart;
  return { phase: 'done', report: arrivalReport(still), arrived: still };
}
