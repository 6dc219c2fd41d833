import { describe, expect, it } from 'vitest';
import type { HidDeviceEntry } from '../src/ipc';
import { hidEntry } from './boardFixtures';
import {
  ConnectionLines,
  LineCollector,
  LineMarker,
  CommandHistory,
  sessionFileName,
  TerminalTextFilter,
  transcript,
  WriteScheduler,
  type TerminalBuffer,
} from '../src/model/console';

describe('TerminalTextFilter', () => {
  it.each([
    ['plain text', 'OK', 'OK'],
    ['CR LF kept', 'OK\r\n', 'OK\r\n'],
    ['bare LF starts a new line at the left', 'a\nb', 'a\r\nb'],
    ['bare CR returns to the line start', '10%\r20%', '10%\r20%'],
    ['backspace and tab pass', 'ab\bc\td', 'ab\bc\td'],
    ['NUL and BEL are dropped', 'a\x00b\x07c', 'abc'],
    ['other controls become control pictures', 'a\x01b\x1fc\x7f', 'a\u2401b\u241fc\u2421'],
    ['C1 controls cannot start escape sequences', 'a\u009b2Jb', 'a\ufffd2Jb'],
    ['colours pass', '\x1b[1;31mERR\x1b[0m', '\x1b[1;31mERR\x1b[0m'],
    ['erase in line passes', '\r\x1b[Kdone', '\r\x1b[Kdone'],
    ['clearing the screen and scrollback is dropped', 'a\x1b[2J\x1b[3Jb', 'ab'],
    ['private modes (alternate screen) are dropped', '\x1b[?1049hX', 'X'],
    ['status requests are dropped', '\x1b[6nX', 'X'],
    ['title changes are dropped', '\x1b]0;pwned\x07X', 'X'],
    ['OSC ended by ESC \\ is dropped', '\x1b]8;;http://x\x1b\\X', 'X'],
    ['full reset is dropped', '\x1bcX', 'X'],
    ['UTF-8 text passes', 'Grüße \ufffd', 'Grüße \ufffd'],
  ])('%s', (_name, input, expected) => {
    expect(new TerminalTextFilter().push(input)).toBe(expected);
  });

  it('does not double the line end when CR and LF come in separate reports', () => {
    const filter = new TerminalTextFilter();
    expect(filter.push('OK\r') + filter.push('\nnext\n')).toBe('OK\r\nnext\r\n');
  });

  it('keeps an escape sequence split across reports', () => {
    const filter = new TerminalTextFilter();
    expect(filter.push('A\x1b')).toBe('A');
    expect(filter.push('[3')).toBe('');
    expect(filter.push('2mB')).toBe('\x1b[32mB');
  });

  it('drops an unfinished sequence that grows too long instead of holding text back', () => {
    const filter = new TerminalTextFilter();
    filter.push('\x1b]' + 'x'.repeat(100));
    expect(filter.push('hello')).toBe('hello');
  });
});

describe('CommandHistory', () => {
  it('walks back and forth and restores the line being typed', () => {
    const history = new CommandHistory();
    history.add('vol 10');
    history.add('eq on');
    expect(history.previous('draft')).toBe('eq on');
    expect(history.previous('eq on')).toBe('vol 10');
    expect(history.previous('vol 10')).toBeNull();
    expect(history.next()).toBe('eq on');
    expect(history.next()).toBe('draft');
    expect(history.next()).toBeNull();
  });

  it('skips empty entries and immediate repeats and stays bounded', () => {
    const history = new CommandHistory(3);
    for (const cmd of ['a', 'a', '  ', 'b', 'c', 'd']) history.add(cmd);
    expect(history.size).toBe(3);
    expect(history.previous('')).toBe('d');
    expect(history.previous('')).toBe('c');
    expect(history.previous('')).toBe('b');
    expect(history.previous('')).toBeNull();
  });
});

describe('WriteScheduler', () => {
  function harness(maxPending = 1000) {
    const writes: string[] = [];
    const doneCallbacks: (() => void)[] = [];
    const scheduled: (() => void)[] = [];
    const scheduler = new WriteScheduler(
      (data, done) => {
        writes.push(data);
        doneCallbacks.push(done);
      },
      (run) => scheduled.push(run),
      maxPending,
    );
    const runScheduled = () => scheduled.splice(0).forEach((run) => run());
    return { scheduler, writes, doneCallbacks, runScheduled };
  }

  it('batches everything that arrives before the next frame into one write', () => {
    const { scheduler, writes, runScheduled } = harness();
    for (let i = 0; i < 100; i++) scheduler.push(`line ${i}\r\n`);
    runScheduled();
    expect(writes).toHaveLength(1);
    expect(writes[0]).toContain('line 0\r\n');
    expect(writes[0]).toContain('line 99\r\n');
  });

  it('keeps one write in flight and sends the rest when it is done', () => {
    const { scheduler, writes, doneCallbacks, runScheduled } = harness();
    scheduler.push('a');
    runScheduled();
    scheduler.push('b');
    scheduler.push('c');
    runScheduled();
    expect(writes).toEqual(['a']);
    doneCallbacks[0]!();
    runScheduled();
    expect(writes).toEqual(['a', 'bc']);
  });

  it('drops the oldest waiting text when the terminal falls behind, and says so', () => {
    const { scheduler, writes, doneCallbacks, runScheduled } = harness(10);
    scheduler.push('first');
    runScheduled(); // in flight, never finishes for a while
    for (let i = 0; i < 10; i++) scheduler.push('0123');
    expect(scheduler.backlog).toBeLessThanOrEqual(12);
    doneCallbacks[0]!();
    runScheduled();
    expect(writes[1]).toMatch(/characters skipped to keep up/);
    expect(writes[1]!.endsWith('01230123')).toBe(true);
  });
});

function fakeBuffer(rows: [string, boolean][]): TerminalBuffer {
  return {
    length: rows.length,
    getLine: (i) => {
      const row = rows[i];
      if (!row) return undefined;
      const [text, isWrapped] = row;
      return { isWrapped, translateToString: (trim) => (trim ? text.trimEnd() : text) };
    },
  };
}

describe('transcript', () => {
  it('joins wrapped rows, keeps their inner blanks and leaves out trailing blank rows', () => {
    const text = transcript(
      fakeBuffer([
        ['boot ok   ', false],
        ['long line ', false],
        ['continued', true],
        ['', false],
        ['', false],
      ]),
    );
    expect(text).toBe('boot ok\nlong line continued\n');
  });

  it('is empty for an empty terminal', () => {
    expect(transcript(fakeBuffer([['', false]]))).toBe('');
  });
});

it('names session files by date and time', () => {
  expect(sessionFileName(new Date(2024, 4, 1, 13, 4))).toBe('veltra-console-2024-05-01-1304.txt');
});

describe('LineMarker', () => {
  const at = new Date(2026, 0, 1, 9, 8, 7);
  it('colours answers with the error mark, also when the mark comes in pieces', () => {
    const marker = new LineMarker();
    expect(marker.push('ok\r\nE', at)).toBe('ok\r\n');
    expect(marker.push('RR bad volume\r\n> ', at)).toBe('\x1b[31mERR bad volume\r\x1b[0m\n> ');
    expect(marker.push('Eve\n', at)).toBe('Eve\n'); // not the mark after all
  });

  it('puts the time before each line when asked, and marks connection changes on a line of their own', () => {
    const marker = new LineMarker();
    marker.timestamps = true;
    expect(marker.push('a\nb', at)).toBe('\x1b[90m09:08:07\x1b[0m a\n\x1b[90m09:08:07\x1b[0m b');
    expect(marker.mark('board disconnected', at)).toBe('\x1b[0m\r\n\x1b[90m\u2500\u2500 board disconnected 09:08:07 \u2500\u2500\x1b[0m\r\n');
    expect(marker.mark('board connected', at)).toBe('\x1b[90m\u2500\u2500 board connected 09:08:07 \u2500\u2500\x1b[0m\r\n');
  });

  it('hands complete lines to the screen reader without control sequences', () => {
    const lines = new LineCollector();
    expect(lines.push('\x1b[31mERR x\x1b[0m\r\npart')).toEqual(['ERR x']);
    expect(lines.push('ial\n\n')).toEqual(['partial']);
  });
});

describe('ConnectionLines', () => {
  const board = (path: string, serial: string | null, location: string | null): HidDeviceEntry =>
    hidEntry({ path, location, serial_number: serial });
  const twin1 = board('/dev/a', 'SIM0001', '1-1');
  const twin2 = board('/dev/b', 'SIM0002', '1-2');
  type Step = [Parameters<ConnectionLines['update']>[0], string[]];

  it.each<[string, Step[]]>([
    [
      'names the board at each loss and return, once the listing says which it is',
      [
        [{ connection: 'unknown', board: null, busy: null }, []],
        [{ connection: 'connected', board: twin1, busy: null }, []], // the page found it open
        [{ connection: 'disconnected', board: null, busy: null }, ['board disconnected: Veltra Lite SIM0001 at USB 1-1']],
        [{ connection: 'connected', board: null, busy: null }, []],
        [{ connection: 'connected', board: null, busy: 'listing' }, []],
        [{ connection: 'connected', board: twin2, busy: 'listing' }, ['board connected: Veltra Lite SIM0002 at USB 1-2']],
        [{ connection: 'connected', board: twin2, busy: null }, []],
      ],
    ],
    [
      'writes the line without the board when the listing did not find it',
      [
        [{ connection: 'disconnected', board: null, busy: null }, []],
        [{ connection: 'connected', board: null, busy: null }, []],
        [{ connection: 'connected', board: null, busy: 'listing' }, []],
        [{ connection: 'connected', board: null, busy: null }, ['board connected']],
        [{ connection: 'disconnected', board: null, busy: null }, ['board disconnected']],
      ],
    ],
    [
      'names the new board of a switch without a status change',
      [
        [{ connection: 'connected', board: twin1, busy: null }, []],
        [{ connection: 'connected', board: twin2, busy: null }, ['board connected: Veltra Lite SIM0002 at USB 1-2']],
      ],
    ],
    [
      'names a board without serial number or location by its product',
      [
        [{ connection: 'disconnected', board: null, busy: null }, []],
        [{ connection: 'connected', board: board('/dev/c', null, null), busy: 'connecting' }, ['board connected: Veltra Lite']],
      ],
    ],
  ])('%s', (_name, steps) => {
    const lines = new ConnectionLines();
    steps.forEach(([state, expected], i) => expect(lines.update(state), `step ${i}`).toEqual(expected));
  });

  it('writes a waiting line before the board\u2019s first text, and names the board later', () => {
    const lines = new ConnectionLines();
    lines.update({ connection: 'disconnected', board: null, busy: null });
    lines.update({ connection: 'connected', board: null, busy: null });
    expect(lines.flush()).toEqual(['board connected']);
    expect(lines.flush()).toEqual([]);
    // Named once it is known.
    expect(lines.update({ connection: 'connected', board: twin1, busy: null })).toEqual([
      'board connected: Veltra Lite SIM0001 at USB 1-1',
    ]);
    expect(lines.update({ connection: 'connected', board: twin1, busy: null })).toEqual([]);
  });
});
