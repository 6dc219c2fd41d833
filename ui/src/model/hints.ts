// Plain-words explanations for the native side's error texts. The exact text is always shown as
// well; a hint only helps to read it.

import type { BoardWhereabouts } from '../ipc';
import { isPermissionProblem } from './access';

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

export const BOARD_UNTOUCHED = 'The board was not touched.';

// A firmware rule's `before`: the text can only come from a step before the reboot request, so
// the board was not touched whatever else is known.
interface FirmwareRule extends HintRule {
  before?: boolean;
}

const transfer = /^(?:flash write @ 0x[0-9a-f]+: )?(?:CBW write|data OUT|data IN|CSW read): /;
const loaderCommand = /^command 0x(?:fb06|fb08)\b/;
const eraseCommand = /^command 0x(?:fb00|fb01) failed/;

// First match wins, so the specific rules come before the general ones. The hints say what
// happened in plain words; where the board is now is said apart, from the update's result.
const FIRMWARE_RULES: FirmwareRule[] = [
  // Choosing the board.
  {
    matches: startsWith('more than one board is attached'),
    hint: 'Several boards are attached and none was chosen. Choose the board to update in the Board list.',
    before: true,
  },
  {
    matches: startsWith('no board at USB location '),
    hint: 'No board is attached at the chosen USB location now: it was unplugged, moved to another socket, or did not come back from a restart. Check the Device screen, then choose the board again.',
    before: true,
  },
  {
    matches: startsWith('no board in update mode at USB location '),
    hint: 'There is no board in update mode at that USB location now: it restarted by itself or was unplugged. The Device screen lists the boards attached now.',
  },
  // The local file.
  {
    matches: startsWith('firmware file not found: '),
    hint: 'The firmware file is not there any more: it was moved, renamed or deleted. Choose it again.',
    before: true,
  },
  {
    matches: startsWith('firmware file is not a regular file: '),
    hint: 'The chosen path is not an ordinary file (a folder or a device, for example). Choose the firmware file itself.',
    before: true,
  },
  {
    matches: startsWith('firmware file too large: '),
    hint: 'The file is larger than 4 GiB, far too large to be firmware for this board. Check that you chose the right file.',
    before: true,
  },
  {
    matches: all(startsWith('cannot read firmware file '), contains('the file changed while it was read')),
    hint: 'The file changed while it was read (it was still being written or copied). Wait until it is complete, then try again.',
    before: true,
  },
  {
    matches: startsWith('cannot read firmware file '),
    hint: 'The firmware file could not be read: this user may not read it, or the disk reported an error (the reason ends the text below).',
    before: true,
  },
  // The download.
  {
    matches: all(startsWith('fetch firmware: '), contains('(401 ')),
    hint: 'Download failed: the server wants a valid access token. Check the token and try again.',
    before: true,
  },
  {
    matches: all(startsWith('fetch firmware: '), contains('(403 ')),
    hint: 'Download failed: the server refused access to this file. Check the token and the URL.',
    before: true,
  },
  {
    matches: all(startsWith('fetch firmware: '), contains('(404 ')),
    hint: 'Download failed: there is no file at this URL. Check the URL.',
    before: true,
  },
  {
    matches: startsWith('fetch firmware: HTTP status server error'),
    hint: 'Download failed: the server had a problem. Try again later.',
    before: true,
  },
  {
    matches: startsWith('fetch firmware: HTTP status client error'),
    hint: 'Download failed: the server refused the request. Check the URL and the token.',
    before: true,
  },
  {
    matches: startsWith('fetch firmware: builder error'),
    hint: 'Download failed: the URL is not a valid http:// or https:// address, or the token holds characters that cannot be sent.',
    before: true,
  },
  {
    matches: startsWith('fetch firmware: error sending request'),
    hint: 'Download failed: the server could not be reached. Check the network connection and the URL.',
    before: true,
  },
  {
    matches: startsWith('fetch firmware: error following redirect'),
    hint: 'Download failed: the server kept redirecting. Check the URL.',
    before: true,
  },
  {
    matches: all(startsWith('fetch firmware: '), contains('response body larger than')),
    hint: 'Download failed: the file is larger than 256 MiB, far larger than any firmware for this board. Check the URL.',
    before: true,
  },
  {
    matches: startsWith('fetch firmware: '),
    hint: 'Download failed.',
    before: true,
  },
  {
    matches: startsWith('error decoding response body'),
    hint: 'Download failed: the connection broke or stalled while the file was coming in. Try again.',
    before: true,
  },
  // The checks of the image.
  {
    matches: startsWith('cannot decrypt firmware: '),
    hint: 'This copy of the application cannot decrypt encrypted firmware: it was built without the firmware key. Use an unencrypted image.',
    before: true,
  },
  {
    matches: (t) => t === 'bad nonce hex' || t === 'nonce must be 12 bytes',
    hint: 'The nonce must be 24 hexadecimal digits (12 bytes), exactly as published with the firmware.',
    before: true,
  },
  {
    matches: startsWith('firmware decryption/authentication failed'),
    hint: 'Integrity check failed: the file is damaged, altered, not meant for this board, or the nonce does not belong to it.',
    before: true,
  },
  {
    matches: startsWith('firmware integrity check failed'),
    hint: 'Integrity check failed: the file does not match the SHA-256 checksum given. Check the checksum, or download the firmware again.',
    before: true,
  },
  {
    matches: startsWith('firmware image too large'),
    hint: 'The image is larger than the board\u2019s flash memory can hold, so it cannot be firmware for this board (the text below names both sizes). Check that you chose the right file.',
    before: true,
  },
  {
    matches: startsWith('empty firmware image'),
    hint: 'The firmware image is empty (0 bytes): the download or the file holds nothing. Check the URL or the file.',
    before: true,
  },
  // Reaching the board in update mode.
  {
    matches: contains('the reboot request could not open the running board'),
    hint: 'The board could not be asked to restart into update mode: this user may not open it. Install the device-access rule shown below, then try again.',
  },
  {
    matches: all(startsWith('timed out waiting for UBOOT device: usb open: '), isPermissionProblem),
    hint: 'The board restarted into update mode, but this user may not open it there. Install the device-access rule shown below, then update it again.',
  },
  {
    matches: startsWith('timed out waiting for UBOOT device: usb open: '),
    hint: 'The board restarted into update mode but could not be opened there: another program may be using it, or it dropped off USB again.',
  },
  {
    matches: startsWith('timed out waiting for UBOOT device: claim interface '),
    hint: 'The board restarted into update mode, but another program or a system driver holds its update interface. Close other flashing tools, then update it again.',
  },
  {
    matches: startsWith('timed out waiting for UBOOT device: usb enumerate'),
    hint: 'No board in update mode was found: the computer\u2019s USB devices could not be listed while the update waited for it.',
  },
  {
    matches: (t) =>
      t.startsWith('timed out waiting for UBOOT device') || t.startsWith('No JieLi UBOOT device found'),
    hint: 'No board in update mode (UBOOT) was found within 20 seconds: the board\u2019s firmware may not answer the restart request, or the cable carries power only. Check the board and the USB cable, then try again. USB diagnostics show what the computer sees.',
  },
  {
    matches: all(startsWith('usb enumerate: '), contains('could not be initialised')),
    hint: 'The computer\u2019s USB access (libusb) could not be started, so no board can be updated. Restart the application; if that does not help, restart the computer.',
  },
  {
    matches: startsWith('usb enumerate'),
    hint: 'The computer\u2019s USB devices could not be listed. Unplug and replug the board, or restart the computer, then try again.',
  },
  {
    matches: all(startsWith('usb open: '), isPermissionProblem),
    hint: 'The board in update mode could not be opened: this user lacks permission for it. Install the device-access rule shown below.',
  },
  {
    matches: all(startsWith('usb open: '), contains('No such device')),
    hint: 'The board in update mode could not be opened: it went away (unplugged, or it restarted).',
  },
  {
    matches: startsWith('usb open: '),
    hint: 'The board in update mode could not be opened: another program may be using it, or this user lacks permission for it.',
  },
  {
    matches: startsWith('claim interface '),
    hint: 'The board\u2019s update interface could not be claimed: another program or a system driver holds it. Close other flashing tools and try again.',
  },
  // The loader.
  {
    matches: startsWith('the board asks for the UBOOT loader'),
    hint: 'The board needs the update loader, which this copy of the application does not carry, so nothing was sent to it. Use a copy of the application built with the loader.',
  },
  {
    matches: (t) => loaderCommand.test(t),
    hint: 'The board refused the update loader: the loader does not suit this board, or the transfer was damaged.',
  },
  // Erasing and writing.
  {
    matches: startsWith('flash write @ '),
    hint: 'Writing the flash failed part-way, three times at the same place: the board may not start until it is updated successfully. Keep it plugged in and run the update again.',
  },
  {
    matches: (t) => eraseCommand.test(t),
    hint: 'The board refused to erase its flash memory: the image may not fit the board, or the board is not ready.',
  },
  {
    matches: (t) => /^command 0x[0-9a-f]{4} failed, CSW status /.test(t),
    hint: 'The board reported that a step of the update failed.',
  },
  {
    matches: (t) => t.startsWith('bad CSW signature') || t.startsWith('CSW tag mismatch'),
    hint: 'The board answered out of step: its status reply was garbled or belonged to another command. Unplug and replug it, then update it again.',
  },
  {
    matches: all((t) => transfer.test(t), contains('No such device')),
    hint: 'The board dropped off USB during the update: it was unplugged, the cable is loose, or it restarted.',
  },
  {
    matches: all((t) => transfer.test(t), contains('Operation timed out')),
    hint: 'The board stopped answering during the update.',
  },
  {
    matches: all((t) => transfer.test(t), contains('Pipe error')),
    hint: 'The board refused a USB transfer (its endpoint stalled) during the update.',
  },
  {
    matches: (t) => transfer.test(t),
    hint: 'A USB transfer to the board failed during the update.',
  },
  {
    matches: (t) => /^(?:flash|leave|list|trigger|diagnose) task: /.test(t),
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

// The hint for an update's error text. `board`: where the update's result says the board is
// (null: not known yet). "The board was not touched" is said only when it is true: the result
// says so, or (without one) the text can only come from before the reboot request.
export function updateHint(text: string, board: BoardWhereabouts | null): string | null {
  const rule = FIRMWARE_RULES.find((r) => r.matches(text));
  const untouched = board === 'untouched' || (board === null && rule?.before === true);
  if (!rule) return untouched ? BOARD_UNTOUCHED : null;
  return untouched ? `${rule.hint} ${BOARD_UNTOUCHED}` : rule.hint;
}

export function firmwareHint(text: string): string | null {
  return updateHint(text, null);
}

export function deviceHint(text: string): string | null {
  return firstHint(DEVICE_RULES, text);
}

export function appUpdateHint(text: string): string | null {
  return firstHint(APP_UPDATE_RULES, text);
}
