// The board's text on its way into the terminal, the command line's history, and the session
// transcript. Nothing here touches the DOM.
import type { HidDeviceEntry } from '../ipc';
import { boardName } from './updateTarget';
import type { DeviceState } from './device';

const ESC = '\x1b';
// Longest escape sequence kept while waiting for its end; anything longer is dropped.
const MAX_PENDING_ESCAPE = 32;
// Display-only CSI finals that are passed on: colours and attributes, erase in line, cursor moves.
const ALLOWED_CSI_FINALS = new Set(['m', 'K', 'A', 'B', 'C', 'D', 'G']);

function controlPicture(code: number): string {
  return String.fromCodePoint(0x2400 + code);
}

// Turns the board's text into what the terminal should show, as a serial terminal would:
// CR returns to the line start, LF starts a new line (boards send bare LF), BS steps back, TAB
// tabs. Colour and cursor-on-the-line sequences pass; every other escape sequence is dropped, so
// the board cannot clear the scrollback, switch screens or make the terminal answer. Other
// control characters are shown as their control pictures. Escape sequences may be split across
// reports, so the filter keeps an unfinished one until the next chunk.
export class TerminalTextFilter {
  private pending = '';
  // The last character written was CR, so an LF right after it needs no CR of its own. It may
  // have come in the previous report.
  private afterCR = false;

  push(text: string): string {
    const input = this.pending + text;
    this.pending = '';
    let out = '';
    let i = 0;
    while (i < input.length) {
      const ch = input[i]!;
      if (ch === ESC) {
        const end = escapeEnd(input, i);
        if (end === -1) {
          const rest = input.slice(i);
          if (rest.length <= MAX_PENDING_ESCAPE) this.pending = rest;
          break;
        }
        const sequence = input.slice(i, end);
        if (isAllowedEscape(sequence)) out += sequence;
        i = end;
        continue;
      }
      out += ch === '\n' && this.afterCR ? '\n' : translateChar(ch);
      this.afterCR = ch === '\r';
      i += 1;
    }
    return out;
  }

  reset(): void {
    this.pending = '';
    this.afterCR = false;
  }
}

function translateChar(ch: string): string {
  const code = ch.charCodeAt(0);
  if (ch === '\n') return '\r\n';
  if (ch === '\r' || ch === '\b' || ch === '\t') return ch;
  if (code === 0x00 || code === 0x07) return '';
  if (code < 0x20) return controlPicture(code);
  if (code === 0x7f) return controlPicture(0x21);
  // C1 controls would be taken as 8-bit escape sequences.
  if (code >= 0x80 && code <= 0x9f) return '\ufffd';
  return ch;
}

// Index just past the escape sequence starting at `start`, or -1 when it is not complete yet.
function escapeEnd(text: string, start: number): number {
  const next = text[start + 1];
  if (next === undefined) return -1;
  if (next === '[') {
    for (let j = start + 2; j < text.length; j++) {
      const code = text.charCodeAt(j);
      if (code >= 0x40 && code <= 0x7e) return j + 1;
      if (code < 0x20 || code > 0x3f) return j; // malformed: drop what came so far
    }
    return -1;
  }
  if (next === ']' || next === 'P' || next === '_' || next === '^' || next === 'X') {
    // String sequences end with BEL or ESC \.
    for (let j = start + 2; j < text.length; j++) {
      if (text[j] === '\x07') return j + 1;
      if (text[j] === ESC) {
        if (j + 1 >= text.length) return -1;
        return text[j + 1] === '\\' ? j + 2 : j;
      }
    }
    return -1;
  }
  return start + 2;
}

function isAllowedEscape(sequence: string): boolean {
  if (sequence[1] !== '[') return false;
  const final = sequence[sequence.length - 1]!;
  const params = sequence.slice(2, -1);
  return ALLOWED_CSI_FINALS.has(final) && /^[0-9;]*$/.test(params);
}

// The command line's history: newest last, no empty entries, no immediate repeats, bounded.
// Up/Down walk it; the line being typed is kept and comes back past the newest entry.
export class CommandHistory {
  private readonly entries: string[] = [];
  private cursor = 0;
  private draft = '';

  constructor(private readonly capacity = 200) {}

  get size(): number {
    return this.entries.length;
  }

  add(command: string): void {
    if (command.trim() !== '' && this.entries[this.entries.length - 1] !== command) {
      this.entries.push(command);
      if (this.entries.length > this.capacity) this.entries.shift();
    }
    this.cursor = this.entries.length;
    this.draft = '';
  }

  // The text to show after Up, or null when there is nothing older.
  previous(current: string): string | null {
    if (this.cursor === 0) return null;
    if (this.cursor === this.entries.length) this.draft = current;
    this.cursor -= 1;
    return this.entries[this.cursor]!;
  }

  // The text to show after Down, or null when already at the line being typed.
  next(): string | null {
    if (this.cursor >= this.entries.length) return null;
    this.cursor += 1;
    return this.cursor === this.entries.length ? this.draft : this.entries[this.cursor]!;
  }
}

// Feeds the terminal without letting its queue grow: one write in flight at a time, everything
// that arrives meanwhile goes into the next write. When the terminal falls behind by more than
// `maxPending` characters, the oldest waiting text is dropped and the drop is shown.
export class WriteScheduler {
  private pending: string[] = [];
  private pendingLength = 0;
  private inFlight = false;
  private scheduled = false;
  private dropped = 0;

  constructor(
    private readonly write: (data: string, done: () => void) => void,
    private readonly schedule: (run: () => void) => void,
    private readonly maxPending = 256 * 1024,
  ) {}

  push(data: string): void {
    if (data === '') return;
    this.pending.push(data);
    this.pendingLength += data.length;
    while (this.pendingLength > this.maxPending && this.pending.length > 1) {
      const oldest = this.pending.shift()!;
      this.pendingLength -= oldest.length;
      this.dropped += oldest.length;
    }
    this.kick();
  }

  get backlog(): number {
    return this.pendingLength;
  }

  clear(): void {
    this.pending = [];
    this.pendingLength = 0;
    this.dropped = 0;
  }

  private kick(): void {
    if (this.inFlight || this.scheduled || this.pendingLength === 0) return;
    this.scheduled = true;
    this.schedule(() => {
      this.scheduled = false;
      this.flush();
    });
  }

  private flush(): void {
    if (this.inFlight || this.pendingLength === 0) return;
    let data = this.pending.join('');
    if (this.dropped > 0) {
      data = `\r\n${DIM}[… ${this.dropped} characters skipped to keep up …]${RESET}\r\n` + data;
      this.dropped = 0;
    }
    this.pending = [];
    this.pendingLength = 0;
    this.inFlight = true;
    this.write(data, () => {
      this.inFlight = false;
      this.kick();
    });
  }
}

export interface TerminalLine {
  readonly isWrapped: boolean;
  translateToString(trimRight?: boolean): string;
}

export interface TerminalBuffer {
  readonly length: number;
  getLine(index: number): TerminalLine | undefined;
}

// The session as plain text: lines that the terminal wrapped are joined again, trailing blank
// lines are left out.
export function transcript(buffer: TerminalBuffer): string {
  const lines: string[] = [];
  for (let i = 0; i < buffer.length; i++) {
    const line = buffer.getLine(i);
    if (!line) continue;
    // A row that continues on the next one is full width: its trailing blanks are text.
    const continues = buffer.getLine(i + 1)?.isWrapped ?? false;
    const text = line.translateToString(!continues);
    if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines.length === 0 ? '' : lines.join('\n') + '\n';
}

// "veltra-console-2024-05-01-1304.txt" for the save dialog.
export function sessionFileName(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return (
    `veltra-console-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}` +
    `-${pad(now.getHours())}${pad(now.getMinutes())}.txt`
  );
}

const ERROR_MARK = 'ERR';
const RED = '\x1b[31m';
// The page's own notes in the terminal (echoed commands, connection lines, times) are drawn in
// the palette's bright black, which the theme sets to a dim colour that keeps its contrast; the
// terminal's dim attribute would halve it.
export const DIM = '\x1b[90m';
const RESET = '\x1b[0m';

// "12:34:56" of a moment, local time.
export function clockOf(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
}

// Decorates the board's (already filtered) text line by line: an answer with the error mark
// ("ERR …") in red, and with timestamps on, the time each line began. A line's first characters
// are held back only while they could still be the mark, so a prompt shows at once.
export class LineMarker {
  timestamps = false;
  private atLineStart = true;
  private held = '';
  private inError = false;

  push(text: string, now: Date): string {
    let out = '';
    for (const c of text) {
      if (!this.atLineStart) {
        out += this.character(c);
        continue;
      }
      this.held += c;
      const undecided = this.held.length < ERROR_MARK.length && ERROR_MARK.startsWith(this.held);
      if (undecided) continue;
      this.inError = this.held.startsWith(ERROR_MARK);
      out += (this.timestamps ? `${DIM}${clockOf(now)}${RESET} ` : '') + (this.inError ? RED : '');
      this.atLineStart = false;
      const line = this.held;
      this.held = '';
      for (const d of line) out += this.character(d);
    }
    return out;
  }

  // A line of its own for what happened to the connection, after whatever line was under way.
  mark(text: string, now: Date): string {
    const pending = this.held;
    const close = this.atLineStart && pending === '' ? '' : `${pending}${RESET}\r\n`;
    this.held = '';
    this.atLineStart = true;
    this.inError = false;
    return `${close}${DIM}\u2500\u2500 ${text} ${clockOf(now)} \u2500\u2500${RESET}\r\n`;
  }

  reset(): void {
    this.atLineStart = true;
    this.held = '';
    this.inError = false;
  }

  private character(c: string): string {
    if (c !== '\n') return c;
    const end = this.inError ? `${RESET}\n` : '\n';
    this.atLineStart = true;
    this.inError = false;
    return end;
  }
}

// The complete lines in a stream of text, for a screen reader's live region: pushes return the
// lines that ended, without control sequences.
export class LineCollector {
  private partial = '';

  push(text: string): string[] {
    const parts = (this.partial + text).split(/\r?\n/);
    this.partial = parts.pop() ?? '';
    // eslint-disable-next-line no-control-regex
    return parts.map((line) => line.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').replace(/\r/g, '')).filter((l) => l.trim() !== '');
  }
}

type ConnectionView = Pick<DeviceState, 'connection' | 'board' | 'busy'>;

// The console's lines at each loss and return of the board, naming the board by its product,
// serial number and location. A board that came back by itself is known once the listing that
// follows has answered: its line waits for that, or for the board's first text (flush).
export class ConnectionLines {
  private last: ConnectionView['connection'] | null = null;
  // The open board as last known, named by the line of its disconnection.
  private board: HidDeviceEntry | null = null;
  private pending = false;
  private listingSeen = false;
  // A line was written before the board was known: it is named once it is.
  private unnamed = false;

  update(state: ConnectionView): string[] {
    const lines: string[] = [];
    const previous = this.last;
    this.last = state.connection;
    const changed = previous !== null && previous !== 'unknown' && state.connection !== 'unknown' && state.connection !== previous;
    if (changed && state.connection === 'connected') {
      this.pending = true;
      this.listingSeen = false;
    } else if (changed) {
      lines.push(...this.flush(), connectionLine('board disconnected', this.board));
      this.board = null;
      this.unnamed = false;
    }
    if (state.connection !== 'connected') return lines;
    if (this.pending && state.board !== null) {
      this.pending = false;
      lines.push(connectionLine('board connected', state.board));
    } else if (this.pending && state.busy === 'listing') {
      this.listingSeen = true;
    } else if (this.pending && this.listingSeen && state.busy === null) {
      lines.push(...this.flush());
    } else if (!this.pending && state.board !== null && (this.unnamed || (this.board !== null && state.board.path !== this.board.path))) {
      lines.push(connectionLine('board connected', state.board));
      this.unnamed = false;
    }
    if (state.board !== null) this.board = state.board;
    return lines;
  }

  // The line of a connection whose board is not known yet, before text that the board sent.
  flush(): string[] {
    if (!this.pending) return [];
    this.pending = false;
    this.unnamed = true;
    return [connectionLine('board connected', null)];
  }
}

function connectionLine(what: string, board: HidDeviceEntry | null): string {
  return board === null
    ? what
    : `${what}: ${boardName({ product: board.product_string, serial: board.serial_number ?? null, location: board.location ?? null })}`;
}
