import { describe, expect, it } from 'vitest';
import { ERROR_KINDS, UPDATE_RULES } from '../src/generated/contract';
import { errorRule, updateErrorKind } from '../src/model/hints';

// The kinds of texts as the native side writes them: the same failure named the same way,
// whichever step it broke.
describe('the kind of an update error text', () => {
  it.each([
    ['usb open: Access denied (insufficient permissions)', 'permission'],
    ['timed out waiting for UBOOT device: usb open: LIBUSB_ERROR_ACCESS', 'permission'],
    ['timed out waiting for UBOOT device: usb open: Resource busy', 'busy'],
    ['data OUT: Pipe error', 'usb-stall'],
    ['flash write @ 0x2000: CBW write: Pipe error', 'partial-write'],
    ['CSW read: Operation timed out', 'timeout'],
    ['CSW read: No such device (it may have been disconnected)', 'gone'],
    ['firmware file not found: /tmp/x.bin', 'not-found'],
    ['fetch firmware: HTTP status client error (404 Not Found) for url (https://h/f)', 'not-found'],
    ['fetch firmware: HTTP status client error (401 Unauthorized) for url (https://h/f)', 'auth'],
    ['fetch firmware: error sending request for url (https://h/f)', 'network'],
    ['firmware integrity check failed (sha256 mismatch)', 'integrity'],
    ['firmware decryption/authentication failed', 'integrity'],
    ['bad nonce hex', 'nonce'],
    ['bad nonce hex, really', null],
    ['no board at USB location 1-9', 'no-board'],
    ['something new', null],
  ])('%s: %s', (text, kind) => {
    expect(updateErrorKind(text)).toBe(kind);
  });
});

describe('the rules of the table', () => {
  it('each have a known kind and a hint', () => {
    for (const rule of UPDATE_RULES) {
      expect(ERROR_KINDS).toContain(rule.kind);
      expect(rule.hint.length).toBeGreaterThan(10);
    }
  });

  it('hold only when every test they name holds', () => {
    const rule = {
      kind: 'network',
      hint: 'h',
      untouched: false,
      starts: ['fetch firmware: '],
      exact: [],
      contains: ['(401 ', 'Unauthorized'],
      pattern: /for url/,
      permission: false,
    } as const;
    const cases: [string, boolean][] = [
      ['fetch firmware: HTTP status client error (401 Unauthorized) for url (u)', true],
      ['fetch firmware: HTTP status client error (401 Unauthorised) for url (u)', false],
      ['fetch firmware: HTTP status client error (401 Unauthorized)', false],
      ['download: HTTP status client error (401 Unauthorized) for url (u)', false],
    ];
    for (const [text, holds] of cases) expect(errorRule([rule], text) !== null, text).toBe(holds);
  });
});
