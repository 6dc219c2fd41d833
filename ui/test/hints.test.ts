import { describe, expect, it } from 'vitest';
import { appUpdateHint, BOARD_UNTOUCHED, deviceHint, firmwareHint, updateHint } from '../src/model/hints';

// Every text an update can end with, as the native side writes it; whether it can only come from
// before the reboot request (so the board was not touched, whatever else is known); and the hint.
const UPDATE_TEXTS: [string, boolean, RegExp][] = [
  // Choosing the board.
  ['more than one board is attached (USB locations 1-1, 1-2): choose the board to update by its USB location', true, /Choose the board to update/],
  ['no board at USB location 1-9 (attached: 1-1, 1-2 (in update mode))', true, /No board is attached at the chosen USB location/],
  ['no board at USB location 1-9 (attached: none)', true, /No board is attached/],
  // The local file.
  ['firmware file not found: /home/me/fw.bin', true, /not there any more/],
  ['firmware file is not a regular file: /home/me', true, /not an ordinary file/],
  ['firmware file too large: 9000000 bytes (the largest flash of a known board holds 8388608 bytes)', true, /larger than the flash memory of any board/],
  ['cannot read firmware file /home/me/fw.bin: the file changed while it was read', true, /changed while it was read/],
  ['cannot read firmware file /root/fw.bin: Permission denied', true, /could not be read/],
  // The download.
  ['fetch firmware: HTTP status client error (404 Not Found) for url (https://h/f.bin)', true, /no file at this URL/],
  ['fetch firmware: HTTP status client error (401 Unauthorized) for url (https://h/f)', true, /access token/],
  ['fetch firmware: HTTP status client error (403 Forbidden) for url (https://h/f)', true, /refused access/],
  ['fetch firmware: HTTP status client error (410 Gone) for url (https://h/f)', true, /refused the request/],
  ['fetch firmware: HTTP status server error (503 Service Unavailable) for url (https://h/f)', true, /server had a problem/],
  ['fetch firmware: builder error', true, /not a valid/],
  ['fetch firmware: error sending request for url (https://h/f)', true, /could not be reached/],
  ['fetch firmware: error following redirect for url (https://h/f)', true, /redirecting/],
  ['fetch firmware: response body larger than 268435456 bytes for url (https://h/f)', true, /larger than 256 MiB/],
  ['error decoding response body', true, /connection broke/],
  // The checks of the image.
  ['cannot decrypt firmware: this build carries no firmware key (build setting VELTRA_FIRMWARE_KEY)', true, /without the firmware key/],
  ['bad nonce hex', true, /24 hexadecimal digits/],
  ['nonce must be 12 bytes', true, /24 hexadecimal digits/],
  ['firmware decryption/authentication failed', true, /^Integrity check failed/],
  ['firmware integrity check failed (sha256 mismatch)', true, /SHA-256/],
  ['firmware image too large for the board: 9000000 bytes, its flash holds 8388608 bytes', true, /larger than the board\u2019s flash/],
  ['firmware image too large: 4294967297 bytes (UBOOT flash offsets are 32-bit, so at most 4 GiB can be written)', true, /larger than the board\u2019s flash/],
  ['empty firmware image', true, /empty \(0 bytes\)/],
  // Reaching the board in update mode.
  ['timed out waiting for UBOOT device: No JieLi UBOOT device found (expected VID 0x4C4A:0x2542 or JL-Prog dongle); the reboot request could not open the running board: usb open: Access denied (insufficient permissions)', false, /could not be asked to restart.*may not open it/],
  ['timed out waiting for UBOOT device: usb open: Access denied (insufficient permissions)', false, /restarted into update mode, but this user may not open it/],
  ['timed out waiting for UBOOT device: usb open: Resource busy', false, /another program may be using it/],
  ['timed out waiting for UBOOT device: claim interface 0: Resource busy', false, /holds its update interface/],
  ['timed out waiting for UBOOT device: usb enumerate: Input/Output Error', false, /could not be listed while the update waited/],
  ['timed out waiting for UBOOT device: No JieLi UBOOT device found (expected VID 0x4C4A:0x2542 or JL-Prog dongle)', false, /No board in update mode .* within 20 seconds/],
  ['No JieLi UBOOT device found (expected VID 0x4C4A:0x2542 or JL-Prog dongle)', false, /No board in update mode/],
  ['usb enumerate: libusb-1.0 could not be initialised (Other error)', false, /USB access \(libusb\) could not be started/],
  ['usb enumerate: Input/Output Error', false, /could not be listed/],
  ['usb open: Access denied (insufficient permissions)', false, /could not be opened: this user lacks permission/],
  ['usb open: No such device (it may have been disconnected)', false, /could not be opened: it went away/],
  ['usb open: Resource busy', false, /another program may be using it/],
  ['claim interface 0: Resource busy', false, /update interface could not be claimed/],
  // The loader.
  ['the board asks for the UBOOT loader, but this build carries none: build with VELTRA_LOADER_IMAGE set to the 29,696-byte loader file', false, /needs the update loader/],
  ['command 0xfb06 failed, CSW status 1', false, /refused the update loader/],
  ['data OUT: Pipe error', false, /refused a USB transfer/],
  // Erasing and writing.
  ['command 0xfb00 failed, CSW status 1', false, /refused to erase its flash/],
  ['command 0xfb01 failed, CSW status 2', false, /refused to erase its flash/],
  ['command 0xfc0c failed, CSW status 1', false, /a step of the update failed/],
  ['bad CSW signature', false, /answered out of step/],
  ['CSW tag mismatch: 0x3 != 0x4', false, /answered out of step/],
  ['CBW write: Pipe error', false, /refused a USB transfer/],
  ['data IN: Operation timed out', false, /stopped answering/],
  ['CSW read: Operation timed out', false, /stopped answering/],
  ['CSW read: No such device (it may have been disconnected)', false, /dropped off USB/],
  ['CBW write: Input/Output Error', false, /A USB transfer to the board failed/],
  ['flash write @ 0x1000: command 0xfb04 failed, CSW status 1', false, /failed part-way, three times/],
  ['flash write @ 0x0: CSW read: Operation timed out', false, /failed part-way/],
  // Leaving update mode.
  ['no board in update mode at USB location 1-4', false, /no board in update mode at that USB location/],
  // An internal failure.
  ['flash task: task 7 panicked with message "boom"', false, /internal error/],
  ['leave task: task 9 was cancelled', false, /internal error/],
];

describe('the hint for each text an update can end with', () => {
  it.each(UPDATE_TEXTS)('%s', (text, before, hint) => {
    expect(updateHint(text, null)).toMatch(hint);
    // Without the update's result, only a failure that cannot have reached the board says so.
    expect(updateHint(text, null)!.endsWith(BOARD_UNTOUCHED)).toBe(before);
    expect(firmwareHint(text)).toBe(updateHint(text, null));
  });

  it('says the board was not touched exactly when the result says so', () => {
    for (const [text] of UPDATE_TEXTS) {
      expect(updateHint(text, 'untouched'), text).toContain(BOARD_UNTOUCHED);
      for (const board of ['running', 'update-mode', 'gone', 'unknown'] as const) {
        expect(updateHint(text, board), `${text} / ${board}`).not.toContain('not touched');
      }
    }
  });

  it('has no hint for texts it does not know, unless the result says the board was not touched', () => {
    expect(firmwareHint('something new')).toBeNull();
    expect(updateHint('something new', 'gone')).toBeNull();
    expect(updateHint('something new', 'untouched')).toBe(BOARD_UNTOUCHED);
  });
});

describe('deviceHint and appUpdateHint', () => {
  it.each([
    ['Failed to open HID device: hidapi error: busy', /another program/],
    ['HidApi initialization failed: no backend', /Restart the application/],
    ['Failed to send to HID actor: sending on a closed channel', /stopped/],
    ['HID actor dropped response: channel closed', /stopped/],
    ['Failed to refresh HID devices: hidapi error: x', /could not be read/],
  ])('device: %s', (text, hint) => {
    expect(deviceHint(text)).toMatch(hint);
  });

  it.each([
    ['update rejected: the signature was made with key 0123456789ABCDEF, not with this build\u2019s key', /not installed/],
    ['update rejected: invalid signature: the signature file is incomplete', /not installed/],
    ['updates are disabled: this build carries no update key', /without the maker\u2019s update key/],
    ['install update: this installation cannot update itself: /usr/bin is not an application bundle', /managed another way/],
    ['install update: cannot replace /opt/veltra: Permission denied', /installed version is unchanged/],
    ['another update operation is still running', /still running/],
    ['invalid update manifest: no entry for platform linux-x86_64', /could not be read/],
    ['invalid update manifest: `version` is not a semantic version: "1.1"', /could not be read/],
    ['fetch update manifest: HTTP status 404', /answered with an error/],
    ['download update: the response is larger than 1073741824 bytes', /answered with an error/],
    ['fetch update manifest: Could not resolve hostname', /could not be reached/],
    ['download update: SSL peer certificate or SSH remote key was not OK', /could not be reached/],
  ])('app update: %s', (text, hint) => {
    expect(appUpdateHint(text)).toMatch(hint);
  });
});
