// The terminal of the console screen, loaded with its styles once the first screen is up or when
// the console is first shown, whichever comes first.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { cssVar, onColorSchemeChange } from '../../dom';

// Lines kept for scrolling back; older ones are dropped by the terminal.
const SCROLLBACK_LINES = 5000;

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

export interface ConsoleTerminal {
  terminal: Terminal;
  // Opens the terminal in `host`, once: it measures its characters where it is shown, so it is
  // opened when its screen is first shown; text written before is kept and drawn then.
  open(host: HTMLElement): void;
  // Fits the terminal to its box, unless the box is not laid out yet (fitting then would push
  // the output into the scrollback).
  fitToBox(): void;
}

// A terminal for reading only: nothing can be typed into it and it is no tab stop (the command
// field is below it).
export function createTerminal(): ConsoleTerminal {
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
  // Tab and Shift+Tab move the focus on as anywhere else.
  terminal.attachCustomKeyEventHandler((event) => event.key !== 'Tab');
  const fit = new FitAddon();
  terminal.loadAddon(fit);
  onColorSchemeChange(() => (terminal.options.theme = terminalTheme()));
  let opened = false;
  return {
    terminal,
    open(host) {
      if (opened) return;
      terminal.open(host);
      if (terminal.textarea) terminal.textarea.tabIndex = -1;
      opened = true;
    },
    fitToBox() {
      const size = fit.proposeDimensions();
      if (size && size.cols >= 20 && size.rows >= 3) fit.fit();
    },
  };
}
