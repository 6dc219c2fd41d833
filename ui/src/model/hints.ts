// Plain-words explanations for the native side's error texts. The exact text is always shown as
// well; a hint only helps to read it.

interface HintRule {
  matches: (text: string) => boolean;
  hint: string;
}

const startsWith = (prefix: string) => (text: string) => text.startsWith(prefix);
const contains = (part: string) => (text: string) => text.includes(part);
const all =
  (...tests: ((text: string) => boolean)[]) =>
  (text: string) =>
    tests.every((t) => t(text));

const BOARD_UNTOUCHED = 'The board was not touched.';

// First match wins, so the specific rules come before the general ones.
const FIRMWARE_RULES: HintRule[] = [
  {
    matches: all(startsWith('fetch firmware: '), contains('(401 ')),
    hint: `Download failed: the server wants a valid access token. Check the token and try again. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: all(startsWith('fetch firmware: '), contains('(403 ')),
    hint: `Download failed: the server refused access to this file. Check the token and the URL. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: all(startsWith('fetch firmware: '), contains('(404 ')),
    hint: `Download failed: there is no file at this URL. Check the URL. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('fetch firmware: HTTP status server error'),
    hint: `Download failed: the server had a problem. Try again later. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('fetch firmware: HTTP status client error'),
    hint: `Download failed: the server refused the request. Check the URL and the token. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('fetch firmware: builder error'),
    hint: `Download failed: the URL is not a valid http:// or https:// address, or the token holds characters that cannot be sent. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('fetch firmware: error sending request'),
    hint: `Download failed: the server could not be reached. Check the network connection and the URL. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('fetch firmware: error following redirect'),
    hint: `Download failed: the server kept redirecting. Check the URL. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('fetch firmware: '),
    hint: `Download failed. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('error decoding response body'),
    hint: `Download failed: the connection broke or stalled while the file was coming in. Try again. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: (t) => t === 'bad nonce hex' || t === 'nonce must be 12 bytes',
    hint: `The nonce must be 24 hexadecimal digits (12 bytes), exactly as published with the firmware. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('firmware decryption/authentication failed'),
    hint: `Integrity check failed: the file is damaged, altered, not meant for this board, or the nonce does not belong to it. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('firmware integrity check failed'),
    hint: `Integrity check failed: the file does not match the SHA-256 checksum given. Check the checksum, or download the firmware again. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: startsWith('empty firmware image'),
    hint: `The downloaded file is empty. Check the URL. ${BOARD_UNTOUCHED}`,
  },
  {
    matches: (t) =>
      t.startsWith('timed out waiting for UBOOT device') || t.startsWith('No JieLi UBOOT device found'),
    hint: 'No board in update mode (UBOOT) was found. Check that the board is plugged in with a data-capable USB cable and powered, then try again. USB diagnostics show what the computer sees.',
  },
  {
    matches: startsWith('usb enumerate'),
    hint: 'The computer\u2019s USB devices could not be listed. Unplug and replug the board, or restart the computer, then try again.',
  },
  {
    matches: startsWith('usb open: '),
    hint: 'The board in update mode could not be opened: another program may be using it, or this user lacks permission for it.',
  },
  {
    matches: startsWith('flash write @ '),
    hint: 'Writing the flash failed part-way: the board may not start until it is updated successfully. Keep it plugged in and run the update again.',
  },
  {
    matches: startsWith('flash task: '),
    hint: 'The update stopped because of an internal error in the application. Run the update again; if it repeats, contact support with this text.',
  },
];

const DEVICE_RULES: HintRule[] = [
  {
    matches: startsWith('Failed to open HID device: '),
    hint: 'The board could not be opened: another program may be using it, it was unplugged, or this user lacks permission for it.',
  },
  {
    matches: startsWith('HidApi initialization failed: '),
    hint: 'The computer\u2019s HID system could not be started, so no board can be reached. Restart the application.',
  },
  {
    matches: (t) =>
      t.startsWith('Failed to send to HID actor: ') ||
      t.startsWith('HID actor dropped response: ') ||
      t.startsWith('Failed to queue command to HID actor: '),
    hint: 'The part of the application that talks to the board has stopped. Restart the application.',
  },
  {
    matches: startsWith('Failed to refresh HID devices: '),
    hint: 'The list of boards could not be read. Try again.',
  },
];

const APP_UPDATE_RULES: HintRule[] = [
  {
    matches: (t) => /update rejected|signature|minisign|pubkey|public key/i.test(t),
    hint: 'The update could not be verified as coming from the maker, so it was not installed.',
  },
  {
    matches: (t) => /updates are disabled/i.test(t),
    hint: 'This build was made without the maker\u2019s update key, so it cannot update itself. Get the new version from the maker instead.',
  },
  {
    matches: (t) => /cannot update itself/i.test(t),
    hint: 'This installation is managed another way (for example by the system\u2019s package manager). Update it the way it was installed.',
  },
  {
    matches: (t) => /another update operation/i.test(t),
    hint: 'Another update step is still running. Wait for it to finish, then try again.',
  },
  {
    matches: (t) => /^install update:/i.test(t),
    hint: 'The new version could not be put in place; the installed version is unchanged. Try again, or install the new version from the maker\u2019s download.',
  },
  {
    matches: (t) => /^invalid update manifest|json|parse/i.test(t),
    hint: 'The update information from the server could not be read. Try again later.',
  },
  {
    matches: (t) => /HTTP status|larger than/i.test(t),
    hint: 'The update server answered with an error. Try again later.',
  },
  {
    matches: (t) => /resolve|connect|network|timed out|timeout|tls|certificate|http/i.test(t),
    hint: 'The update server could not be reached. Check the network connection and try again later.',
  },
];

function firstHint(rules: HintRule[], text: string): string | null {
  return rules.find((rule) => rule.matches(text))?.hint ?? null;
}

export function firmwareHint(text: string): string | null {
  return firstHint(FIRMWARE_RULES, text);
}

export function deviceHint(text: string): string | null {
  return firstHint(DEVICE_RULES, text);
}

export function appUpdateHint(text: string): string | null {
  return firstHint(APP_UPDATE_RULES, text);
}
