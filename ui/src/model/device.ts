import { errorMessage, type HidDeviceEntry, type HidOpenError, type VeltraClient } from '../ipc';
import { deviceHint } from './hints';
import { Store } from './store';

// 'unknown' until the board's state is first seen: the native side reports changes only.
export type Connection = 'unknown' | 'connected' | 'disconnected';

export type DeviceNotice =
  | null
  | 'lost' // an open board went away without being asked to
  | 'disconnected'; // the user disconnected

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
}

export class DeviceController {
  readonly state = new Store<DeviceState>({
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
  });
  // A "device-status" false that the user's own request will cause.
  private expectingClose = false;
  private refreshAgain = false;

  constructor(private readonly client: VeltraClient) {
    client.listen('device-status', (open) => this.onStatus(open));
    client.listen('hid-open-error', (event) => this.onOpenError(event));
    // Telemetry only flows from an open board: that tells the state when the page was loaded
    // after the board was opened. Later, samples still on their way when the board closes must
    // not reopen it, so only an unknown state learns from them.
    client.listen('telemetry-update', () => {
      if (this.state.get().connection === 'unknown') this.onStatus(true);
    });
  }

  async refresh(): Promise<void> {
    if (this.state.get().busy) {
      this.refreshAgain = this.state.get().busy === 'listing';
      return;
    }
    this.state.set({ busy: 'listing', error: null, hint: null });
    try {
      const devices = await this.client.listDevices();
      this.state.set({ devices, listed: true, ...this.boardFrom(devices) });
    } catch (error) {
      this.showError(error);
    } finally {
      this.state.set({ busy: null });
    }
    if (this.refreshAgain) {
      this.refreshAgain = false;
      await this.refresh();
    }
  }

  async connect(path: string): Promise<void> {
    if (this.state.get().busy) return;
    const previous = this.state.get().board;
    this.expectingClose = previous !== null && previous.path !== path;
    this.state.set({ busy: 'connecting', connectingPath: path, error: null, hint: null });
    try {
      await this.client.connectHid(path);
      const entry = this.state.get().devices.find((d) => d.path === path) ?? null;
      this.state.set({ connection: 'connected', board: entry, notice: null });
    } catch (error) {
      // A failed connect has closed whatever board was open before.
      this.state.set({ connection: 'disconnected', board: null });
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
      await this.client.disconnectHid();
      this.state.set({ connection: 'disconnected', board: null, notice: 'disconnected' });
    } catch (error) {
      this.showError(error);
    } finally {
      this.expectingClose = false;
      this.state.set({ busy: null });
    }
    await this.refresh();
  }

  private onStatus(open: boolean): void {
    if (open) {
      this.state.set({ connection: 'connected', notice: null });
      // Learn which board it is: while one is open the list holds just that board.
      void this.refresh();
      return;
    }
    // Already closed (the reply to the user's disconnect can arrive before this event): the
    // notice that was given stands.
    if (this.state.get().connection === 'disconnected') return;
    const wasOpen = this.state.get().connection === 'connected';
    const notice: DeviceNotice = this.expectingClose ? 'disconnected' : wasOpen ? 'lost' : null;
    this.state.set({ connection: 'disconnected', board: null, notice });
    if (notice === 'lost') void this.refresh();
  }

  private onOpenError(event: HidOpenError): void {
    if (typeof event?.path !== 'string') return;
    const openErrors = { ...this.state.get().openErrors };
    if (typeof event.error === 'string') openErrors[event.path] = event.error;
    else delete openErrors[event.path];
    this.state.set({ openErrors });
  }

  private boardFrom(devices: HidDeviceEntry[]): Partial<DeviceState> {
    if (this.state.get().connection !== 'connected') return {};
    return { board: devices.length === 1 ? devices[0]! : null };
  }

  private showError(error: unknown): void {
    const text = errorMessage(error);
    this.state.set({ error: text, hint: deviceHint(text) });
  }
}
