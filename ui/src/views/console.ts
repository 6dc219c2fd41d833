import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { copyText, cssVar, flash, h, onColorSchemeChange } from '../dom';
import { errorMessage, type VeltraClient } from '../ipc';
import {
  CommandHistory,
  ConnectionLines,
  DIM,
  LineCollector,
  LineMarker,
  sessionFileName,
  TerminalTextFilter,
  transcript,
  WriteScheduler,
} from '../model/console';
import type { DeviceController } from '../model/device';
import type { Screen } from './screen';

// Lines kept for scrolling back; older ones are dropped by the terminal.
const SCROLLBACK_LINES = 5000;
// Lines a screen reader can review (the terminal's rows are drawn for the eye only).
const REVIEW_LINES = 500;

// The page's notes use bright black and error answers red: both come from the theme, which
// keeps them readable (4.5:1) on the terminal's background.
function terminalTheme(): ITheme {
  return {
    background: cssVar('--term-bg'),
    foreground: cssVar('--term-fg'),
    cursor: cssVar('--term-bg'),
    selectionBackground: cssVar('--term-selection'),
    brightBlack: cssVar('--term-dim'),
    red: cssVar('--term-red'),
  };
}

export function consoleScreen(client: VeltraClient, device: DeviceController): Screen {
  const terminal = new Terminal({
    scrollback: SCROLLBACK_LINES,
    disableStdin: true,
    cursorBlink: false,
    cursorStyle: 'underline',
    cursorInactiveStyle: 'none',
    fontFamily: cssVar('--mono') || 'monospace',
    fontSize: 13,
    theme: terminalTheme(),
    // Colours the board chooses are drawn at least this readable.
    minimumContrastRatio: 4.5,
    screenReaderMode: false,
  });
  // Typing into the terminal is off: Tab and Shift+Tab move the focus on as anywhere else.
  terminal.attachCustomKeyEventHandler((event) => event.key !== 'Tab');
  const fit = new FitAddon();
  terminal.loadAddon(fit);
  onColorSchemeChange(() => (terminal.options.theme = terminalTheme()));

  const filter = new TerminalTextFilter();
  const writer = new WriteScheduler(
    (data, done) => terminal.write(data, done),
    (run) => requestAnimationFrame(run),
  );
  const history = new CommandHistory();
  const marker = new LineMarker();
  const lines = new LineCollector();
  const live = h('div', { className: 'sr-only', 'aria-live': 'polite', role: 'log', 'aria-label': 'New board output' });
  const timestamps = h('input', {
    type: 'checkbox',
    id: 'console-timestamps',
    onchange: () => (marker.timestamps = timestamps.checked),
  });

  // The terminal is drawn for the eye; a screen reader reviews the same lines in a list.
  const terminalHost = h('div', { className: 'terminal', 'aria-hidden': 'true' });
  const reviewList = h('ol', {});
  const review = h('div', { className: 'sr-only', role: 'region', 'aria-label': 'Console history' }, reviewList);
  const jump = h(
    'button',
    { type: 'button', className: 'scroll-chip', hidden: true, onclick: () => terminal.scrollToBottom() },
    'Auto-scroll paused \u2014 jump to latest',
  );
  const feedback = h('span', { className: 'feedback', 'aria-live': 'polite' });
  const input = h('input', {
    type: 'text',
    className: 'mono',
    autocomplete: 'off',
    spellcheck: 'false',
    'aria-label': 'Command for the board',
    placeholder: 'Command for the board \u2014 Enter sends, \u2191 \u2193 history',
  });
  const send = h('button', { type: 'submit', className: 'primary' }, 'Send');
  const sendError = h('p', { className: 'inline-error', role: 'alert' });
  const offline = h('p', { className: 'muted offline-note' });

  const form = h(
    'form',
    {
      className: 'command-line',
      onsubmit: (event: Event) => {
        event.preventDefault();
        void submit();
      },
    },
    input,
    send,
  );

  const element = h(
    'section',
    { className: 'screen console-screen', 'aria-labelledby': 'console-title' },
    h(
      'div',
      { className: 'screen-head' },
      h('h1', { id: 'console-title' }, 'Console'),
      h(
        'div',
        { className: 'actions' },
        feedback,
        h('label', { className: 'check', for: 'console-timestamps' }, timestamps, ' Timestamps'),
        h('button', { type: 'button', onclick: clear }, 'Clear'),
        h('button', { type: 'button', onclick: () => void copySession() }, 'Copy'),
        h('button', { type: 'button', onclick: () => void saveSession() }, 'Save\u2026'),
      ),
    ),
    h('div', { className: 'terminal-frame' }, terminalHost, jump),
    review,
    live,
    form,
    h('div', { className: 'under-line' }, sendError, offline),
  );

  input.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowUp') {
      const text = history.previous(input.value);
      if (text !== null) setInput(text);
      event.preventDefault();
    } else if (event.key === 'ArrowDown') {
      const text = history.next();
      if (text !== null) setInput(text);
      event.preventDefault();
    } else if (event.key === 'PageUp' || event.key === 'PageDown') {
      // The terminal takes no focus: its output scrolls from here.
      terminal.scrollPages(event.key === 'PageUp' ? -1 : 1);
      event.preventDefault();
    }
  });

  client.listen('hid-rx-data', (text) => {
    if (typeof text !== 'string') return;
    connectionLines.flush().forEach(note);
    const shown = filter.push(text);
    writer.push(marker.push(shown, new Date()));
    const complete = lines.push(shown);
    speak(complete);
    keepForReview(complete);
  });

  // A line in the output for each loss and return of the board, naming the board.
  const connectionLines = new ConnectionLines();
  device.state.subscribe((state) => connectionLines.update(state).forEach(note));

  function note(text: string): void {
    writer.push(marker.mark(text, new Date()));
    keepForReview([text]);
  }

  // The review list takes new lines once a frame and keeps the last REVIEW_LINES.
  let unreviewed: string[] = [];
  let reviewFrame: number | undefined;
  function keepForReview(newLines: string[]): void {
    if (newLines.length === 0) return;
    unreviewed = [...unreviewed, ...newLines].slice(-REVIEW_LINES);
    reviewFrame ??= requestAnimationFrame(() => {
      reviewFrame = undefined;
      reviewList.append(...unreviewed.map((line) => h('li', {}, line)));
      unreviewed = [];
      while (reviewList.childElementCount > REVIEW_LINES) reviewList.firstElementChild!.remove();
    });
  }

  // New lines for a screen reader, at most one announcement a second with the last few lines.
  let unspoken: string[] = [];
  let speakTimer: number | undefined;
  function speak(newLines: string[]): void {
    if (newLines.length === 0) return;
    unspoken = [...unspoken, ...newLines].slice(-5);
    speakTimer ??= window.setTimeout(() => {
      speakTimer = undefined;
      live.textContent = unspoken.join('\n');
      unspoken = [];
    }, 1000);
  }

  device.state.subscribe((state) => {
    const offlineNow = state.connection === 'disconnected';
    offline.textContent = offlineNow
      ? 'No board connected: commands are not delivered until one is.'
      : '';
    send.disabled = offlineNow;
  });

  let opened = false;
  const updateScrollState = () => {
    const buffer = terminal.buffer.active;
    jump.hidden = buffer.viewportY >= buffer.baseY;
  };
  terminal.onScroll(updateScrollState);
  terminal.onWriteParsed(updateScrollState);
  // Fitting to a box that is not laid out yet would push the output into the scrollback.
  const fitToBox = () => {
    const size = fit.proposeDimensions();
    if (size && size.cols >= 20 && size.rows >= 3) fit.fit();
  };
  const resize = new ResizeObserver(fitToBox);

  function setInput(text: string): void {
    input.value = text;
    input.setSelectionRange(text.length, text.length);
  }

  async function submit(): Promise<void> {
    const cmd = input.value;
    if (cmd.trim() === '') return;
    history.add(cmd);
    input.value = '';
    sendError.textContent = '';
    echo(cmd);
    keepForReview([`sent: ${cmd}`]);
    try {
      await client.sendCmd(cmd);
    } catch (error) {
      sendError.textContent = errorMessage(error);
    }
  }

  // Shows what was sent, dimmed, where the board's prompt left the cursor.
  function echo(cmd: string): void {
    const shown = new TerminalTextFilter().push(cmd).replace(/\r\n|\r/g, ' ');
    writer.push(`${DIM}${shown}\x1b[0m\r\n`);
    terminal.scrollToBottom();
  }

  function clear(): void {
    writer.clear();
    filter.reset();
    marker.reset();
    terminal.reset();
    reviewList.replaceChildren();
    unreviewed = [];
    jump.hidden = true;
  }

  // The selection when there is one, else the whole session.
  async function copySession(): Promise<void> {
    const text = terminal.hasSelection() ? terminal.getSelection() : transcript(terminal.buffer.active);
    const ok = await copyText(text);
    flash(feedback, ok ? 'Copied' : 'Copy failed');
  }

  // To the file the user chooses in the native save dialog; the message names where it went.
  async function saveSession(): Promise<void> {
    try {
      const saved = await client.facility('dialog.save_text', {
        title: 'Save the console session',
        name: sessionFileName(new Date()),
        text: transcript(terminal.buffer.active),
      });
      if (saved !== null) flash(feedback, `Saved to ${saved}`, 6000);
    } catch (error) {
      flash(feedback, `Not saved: ${errorMessage(error)}`, 8000);
    }
  }

  return {
    id: 'console',
    title: 'Console',
    element,
    shown() {
      if (!opened) {
        terminal.open(terminalHost);
        // Not a tab stop: nothing can be typed into the terminal (the command field is below).
        if (terminal.textarea) terminal.textarea.tabIndex = -1;
        opened = true;
      }
      resize.observe(terminalHost);
      fitToBox();
      // Rows drawn while the screen was hidden were laid out with characters of no width (the
      // renderer measures them in the page), so they would show spread apart: draw them again.
      terminal.refresh(0, terminal.rows - 1);
      input.focus();
    },
    hidden() {
      resize.disconnect();
    },
  };
}
