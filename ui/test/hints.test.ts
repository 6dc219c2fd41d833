import { describe, expect, it } from 'vitest';
import { appUpdateHint, deviceHint, firmwareHint } from '../src/model/hints';

describe('firmwareHint', () => {
  it.each([
    ['fetch firmware: HTTP status client error (404 Not Found) for url (https://h/f.bin)', /no file at this URL/],
    ['fetch firmware: HTTP status client error (401 Unauthorized) for url (https://h/f)', /access token/],
    ['fetch firmware: HTTP status client error (403 Forbidden) for url (https://h/f)', /refused access/],
    ['fetch firmware: HTTP status client error (410 Gone) for url (https://h/f)', /refused the request/],
    ['fetch firmware: HTTP status server error (503 Service Unavailable) for url (https://h/f)', /server had a problem/],
    ['fetch firmware: builder error', /not a valid/],
    ['fetch firmware: error sending request for url (https://h/f)', /could not be reached/],
    ['fetch firmware: error following redirect for url (https://h/f)', /redirecting/],
    ['error decoding response body', /connection broke/],
    ['bad nonce hex', /24 hexadecimal digits/],
    ['nonce must be 12 bytes', /24 hexadecimal digits/],
    ['firmware decryption/authentication failed', /^Integrity check failed/],
    ['firmware integrity check failed (sha256 mismatch)', /SHA-256/],
    ['empty firmware image', /empty/],
    ['timed out waiting for UBOOT device: usb open: Access denied (insufficient permissions)', /No board in update mode/],
    ['No JieLi UBOOT device found (expected VID 0x4C4A:0x2542 or JL-Prog dongle)', /No board in update mode/],
    ['usb enumerate: Input/Output Error', /could not be listed/],
    ['usb open: Access denied (insufficient permissions)', /could not be opened/],
    ['flash write @ 0x1000: usb bulk out: Pipe error', /part-way/],
    ['flash task: task 7 panicked with message "boom"', /internal error/],
  ])('%s', (text, hint) => {
    expect(firmwareHint(text)).toMatch(hint);
  });

  it.each([
    ['fetch firmware: ', /not touched/],
    ['firmware integrity check failed (sha256 mismatch)', /not touched/],
  ])('says the board was not touched for failures before flashing (%s)', (text, hint) => {
    expect(firmwareHint(text)).toMatch(hint);
  });

  it('has no hint for texts it does not know', () => {
    expect(firmwareHint('something new')).toBeNull();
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
