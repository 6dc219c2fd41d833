import './console.css';
import { copyText, flash, h } from '../dom';
import { errorMessage } from '../ipc';
import { transcript } from '../model/console';
import type { ConsoleController } from '../model/consoleController';
import type { ConsoleTerminal } from './console/terminal';
import type { Screen } from './screen';

// Lines a screen reader can review (the terminal's rows are drawn for the eye only).
const REVIEW_LINES = 500;

// The terminal's code loads when the app preloads it or the screen is first shown; the board's
// text waits for it in the controller.
export function consoleScreen(session: ConsoleController): Screen {
  let view: ConsoleTerminal | null = null;
  let loading: Promise<ConsoleTerminal> | null = null;
  let visible = false;
  const live = h('div', { className: 'sr-only', 'aria-live': 'polite', role: 'log', 'aria-label': 'New board output' });
  const timestamps = h('input', {
    type: 'checkbox',
    id: 'console-timestamps',
    onchange: () => session.setTimestamps(timestamps.checked),
  });

  // The terminal is drawn for the eye; a screen reader reviews the same lines in a list.
  const terminalHost = h('div', { className: 'terminal', 'aria-hidden': 'true' });
  const reviewList = h('ol', {});
  const review = h('div', { className: 'sr-only', role: 'region', 'aria-label': 'Console history' }, reviewList);
  const jump = h(
    'button',
    { type: 'button', className: 'scroll-chip', hidden: true, onclick: () => view?.terminal.scrollToBottom() },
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
        submit();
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
      const text = session.history.previous(input.value);
      if (text !== null) setInput(text);
      event.preventDefault();
    } else if (event.key === 'ArrowDown') {
      const text = session.history.next();
      if (text !== null) setInput(text);
      event.preventDefault();
    } else if (event.key === 'PageUp' || event.key === 'PageDown') {
      // The terminal takes no focus: its output scrolls from here.
      view?.terminal.scrollPages(event.key === 'PageUp' ? -1 : 1);
      event.preventDefault();
    }
  });

  session.onLines((lines, fromBoard) => {
    if (fromBoard) speak(lines);
    keepForReview(lines);
  });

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

  session.state.subscribe((state) => {
    offline.textContent = state.offline ? 'No board connected: commands are not delivered until one is.' : '';
    send.disabled = state.offline;
    sendError.textContent = state.sendError ?? '';
  });

  const resize = new ResizeObserver(() => view?.fitToBox());

  // The terminal, once: the controller writes into it from then on.
  function loadTerminal(): Promise<ConsoleTerminal> {
    loading ??= import('./console/terminal').then(({ createTerminal }) => {
      const created = createTerminal();
      const { terminal } = created;
      const updateScrollState = () => {
        const buffer = terminal.buffer.active;
        jump.hidden = buffer.viewportY >= buffer.baseY;
      };
      terminal.onScroll(updateScrollState);
      terminal.onWriteParsed(updateScrollState);
      session.attach((data, done) => terminal.write(data, done));
      view = created;
      return created;
    });
    return loading;
  }

  function showTerminal({ terminal, open, fitToBox }: ConsoleTerminal): void {
    open(terminalHost);
    resize.observe(terminalHost);
    fitToBox();
    // Rows drawn while the screen was hidden were laid out with characters of no width (the
    // renderer measures them in the page), so they would show spread apart: draw them again.
    terminal.refresh(0, terminal.rows - 1);
  }

  function setInput(text: string): void {
    input.value = text;
    input.setSelectionRange(text.length, text.length);
  }

  function submit(): void {
    const cmd = input.value;
    if (cmd.trim() === '') return;
    input.value = '';
    void session.send(cmd);
    view?.terminal.scrollToBottom();
  }

  function clear(): void {
    session.clear();
    view?.terminal.reset();
    reviewList.replaceChildren();
    unreviewed = [];
    jump.hidden = true;
  }

  // The selection when there is one, else the whole session.
  async function copySession(): Promise<void> {
    const terminal = view?.terminal;
    const text = !terminal ? '' : terminal.hasSelection() ? terminal.getSelection() : transcript(terminal.buffer.active);
    const ok = await copyText(text);
    flash(feedback, ok ? 'Copied' : 'Copy failed');
  }

  // To the file the user chooses in the native save dialog; the message names where it went.
  async function saveSession(): Promise<void> {
    try {
      const saved = await session.save(view ? transcript(view.terminal.buffer.active) : '');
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
      visible = true;
      input.focus();
      void loadTerminal().then((loaded) => {
        if (visible) showTerminal(loaded);
      });
    },
    preload() {
      void loadTerminal();
    },
    hidden() {
      visible = false;
      resize.disconnect();
    },
  };
}
