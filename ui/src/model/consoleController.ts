import { errorMessage, type VeltraClient } from '../ipc';
import {
  CommandHistory,
  ConnectionLines,
  DIM,
  LineCollector,
  LineMarker,
  sessionFileName,
  TerminalTextFilter,
  WriteScheduler,
} from './console';
import type { DeviceController } from './device';
import { Store } from './store';

export interface ConsoleState {
  // No board is open: commands are not delivered until one is.
  offline: boolean;
  // Why the last command was not sent.
  sendError: string | null;
}

// Writes text (with the terminal's escape sequences) and calls `done` once it is drawn.
export type TerminalWrite = (data: string, done: () => void) => void;

// Complete lines without control sequences, for the review list; `fromBoard` lines are also
// worth announcing (the page's own notes and echoes are not).
export type LinesListener = (lines: string[], fromBoard: boolean) => void;

// The board's console: its text filtered and marked for the terminal, the lines of each loss
// and return of the board, the commands sent and their history. It lives as long as the page;
// text that arrives before the terminal exists (its code loads when the screen is first shown)
// waits for it, bounded as any text the terminal has not drawn yet.
export class ConsoleController {
  readonly state = new Store<ConsoleState>({ offline: false, sendError: null });
  readonly history = new CommandHistory();
  private readonly filter = new TerminalTextFilter();
  private readonly marker = new LineMarker();
  private readonly collector = new LineCollector();
  private readonly connectionLines = new ConnectionLines();
  private readonly writer: WriteScheduler;
  private readonly linesListeners = new Set<LinesListener>();
  private terminal: TerminalWrite | null = null;
  // The write that was due before the terminal existed.
  private heldWrite: (() => void) | null = null;

  constructor(
    private readonly client: VeltraClient,
    device: DeviceController,
    private readonly now: () => Date = () => new Date(),
    private readonly schedule: (run: () => void) => void = (run) => requestAnimationFrame(run),
  ) {
    this.writer = new WriteScheduler(
      (data, done) => this.terminal!(data, done),
      (run) => {
        if (this.terminal) this.schedule(run);
        else this.heldWrite = run;
      },
    );
    client.listen('hid-rx-data', (text) => {
      if (typeof text !== 'string') return;
      this.connectionLines.flush().forEach((line) => this.note(line));
      const shown = this.filter.push(text);
      this.writer.push(this.marker.push(shown, this.now()));
      this.tell(this.collector.push(shown), true);
    });
    device.state.subscribe((state) => {
      this.connectionLines.update(state).forEach((line) => this.note(line));
      const offline = state.connection === 'disconnected';
      if (offline !== this.state.get().offline) this.state.set({ offline });
    });
  }

  // The terminal to draw into; what waited for it is written now.
  attach(write: TerminalWrite): void {
    this.terminal = write;
    const held = this.heldWrite;
    this.heldWrite = null;
    if (held) this.schedule(held);
  }

  onLines(listener: LinesListener): () => void {
    this.linesListeners.add(listener);
    return () => this.linesListeners.delete(listener);
  }

  // Each line of the board's starts with the time it began.
  setTimestamps(on: boolean): void {
    this.marker.timestamps = on;
  }

  // Text written but not drawn yet.
  get backlog(): number {
    return this.writer.backlog;
  }

  // Sends a command and shows it, dimmed, where the board's prompt left the cursor.
  async send(command: string): Promise<void> {
    if (command.trim() === '') return;
    this.history.add(command);
    this.state.set({ sendError: null });
    const shown = new TerminalTextFilter().push(command).replace(/\r\n|\r/g, ' ');
    this.writer.push(`${DIM}${shown}\x1b[0m\r\n`);
    this.tell([`sent: ${command}`], false);
    try {
      await this.client.sendCmd(command);
    } catch (error) {
      this.state.set({ sendError: errorMessage(error) });
    }
  }

  // Forgets the text not drawn yet and starts the next line afresh (the view empties the terminal).
  clear(): void {
    this.writer.clear();
    this.filter.reset();
    this.marker.reset();
  }

  // The session to a file the user chooses in the native save dialog: where it went, or null
  // when the dialog was cancelled. Rejects with the native side's error.
  save(text: string): Promise<string | null> {
    return this.client.facility('dialog.save_text', {
      title: 'Save the console session',
      name: sessionFileName(this.now()),
      text,
    });
  }

  private note(text: string): void {
    this.writer.push(this.marker.mark(text, this.now()));
    this.tell([text], false);
  }

  private tell(lines: string[], fromBoard: boolean): void {
    if (lines.length === 0) return;
    for (const listener of this.linesListeners) listener(lines, fromBoard);
  }
}
