// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';
import { VeltraClient, type HidDeviceEntry } from '../src/ipc';
import { DeviceController, type DeviceState } from '../src/model/device';
import { FirmwareController } from '../src/model/firmware';
import { deviceScreen, statusLine } from '../src/views/device';
import { firmwareScreen } from '../src/views/firmware';
import { hidEntry } from './boardFixtures';
import { FakeBridge, settle } from './fakeBridge';

function type(root: HTMLElement, selector: string, value: string): void {
  const input = root.querySelector<HTMLInputElement>(selector)!;
  input.value = value;
}

// A download needs the published checksum.
const SHA = 'ab'.repeat(32);

async function confirmOpenDialog(): Promise<void> {
  await settle();
  const dialog = document.querySelector('dialog')!;
  expect(dialog.open).toBe(true);
  dialog.returnValue = 'confirm';
  dialog.close('confirm');
  await settle();
}

describe('firmware screen', () => {
  let bridge: FakeBridge;
  let finish: (value: unknown) => void;
  let root: HTMLElement;
  let firmware: FirmwareController;

  beforeEach(() => {
    document.body.replaceChildren();
    localStorage.clear();
    sessionStorage.clear();
    bridge = new FakeBridge().on('flash_firmware_elevated', () => new Promise((r) => (finish = r)));
    firmware = new FirmwareController(new VeltraClient(bridge));
    root = firmwareScreen(firmware).element;
    document.body.append(root);
  });

  function submit(): void {
    root.querySelector<HTMLFormElement>('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
  }

  it('sends the token once, clears the field and keeps it nowhere', async () => {
    type(root, '#fw-url', 'https://fw.example.com/a.bin');
    type(root, '#fw-sha256', SHA);
    type(root, '#fw-token', 's3cret-token');
    submit();
    await confirmOpenDialog();
    expect(bridge.calls).toEqual([
      {
        name: 'flash_firmware_elevated',
        args: { url: 'https://fw.example.com/a.bin', nonce: '', sha256: SHA, token: 's3cret-token' },
        argCount: 1,
      },
    ]);
    const token = root.querySelector<HTMLInputElement>('#fw-token')!;
    expect(token.value).toBe('');
    expect(token.type).toBe('password');
    expect(localStorage.length + sessionStorage.length).toBe(0);
    expect(document.body.innerHTML).not.toContain('s3cret-token');
    expect(JSON.stringify(firmware.state.get())).not.toContain('s3cret-token');
  });

  it('sends a null token when none was typed', async () => {
    type(root, '#fw-url', 'http://127.0.0.1:8080/a.bin');
    type(root, '#fw-sha256', SHA);
    submit();
    await confirmOpenDialog();
    expect(bridge.calls[0]!.args).toMatchObject({ token: null });
  });

  it('does not offer a second update while one runs', async () => {
    type(root, '#fw-url', 'http://127.0.0.1:8080/a.bin');
    type(root, '#fw-sha256', SHA);
    submit();
    await confirmOpenDialog();
    expect(root.querySelector<HTMLFormElement>('form')!.hidden).toBe(true);
    submit();
    await settle();
    expect(document.querySelector('dialog')).toBeNull();
    finish(null);
    await settle();
    expect(bridge.calls).toHaveLength(1);
    expect(root.querySelector('.progress-panel')!.textContent).toContain('Firmware updated');
  });

  it('refuses a malformed nonce before anything is downloaded', async () => {
    type(root, '#fw-url', 'https://fw.example.com/a.bin');
    root.querySelector<HTMLInputElement>('#fw-encrypted')!.click();
    type(root, '#fw-nonce', '0x1234');
    submit();
    await settle();
    expect(document.querySelector('dialog')).toBeNull();
    expect(bridge.calls).toHaveLength(0);
    expect(root.querySelector('#fw-nonce-error')!.textContent).toMatch(/24 hexadecimal/);
  });

  it('does nothing when the confirmation is cancelled', async () => {
    type(root, '#fw-url', 'https://fw.example.com/a.bin');
    type(root, '#fw-sha256', SHA);
    type(root, '#fw-token', 'kept-in-field');
    submit();
    await settle();
    document.querySelector('dialog')!.close('cancel');
    await settle();
    expect(bridge.calls).toHaveLength(0);
    expect(root.querySelector<HTMLInputElement>('#fw-token')!.value).toBe('kept-in-field');
  });
});

describe('outside the application', () => {
  it('says so instead of pretending to work', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    delete (globalThis as { __veltra?: unknown }).__veltra;
    await import('../src/main');
    expect(document.body.textContent).toContain('Not running inside Veltra Connect');
    expect(document.querySelector('nav')).toBeNull();
  });
});

describe('device screen', () => {
  it('keeps the keyboard focus while a connect runs, then hands it to Disconnect', async () => {
    document.body.replaceChildren();
    const entry = hidEntry({ path: '/dev/hidraw3' });
    let answer: (value: unknown) => void = () => {};
    const bridge = new FakeBridge()
      .on('list_devices', () => [entry])
      .on('connect_hid', () => new Promise((r) => (answer = r)));
    const device = new DeviceController(new VeltraClient(bridge));
    const root = deviceScreen(device).element;
    document.body.append(root);
    await device.refresh();

    const connect = root.querySelector<HTMLButtonElement>('tr[data-path="/dev/hidraw3"] button')!;
    connect.focus();
    connect.click();
    await settle();
    // The row's button is disabled meanwhile; the row holds the focus.
    expect(document.activeElement?.closest('tr')?.dataset['path']).toBe('/dev/hidraw3');
    answer(null);
    await settle();
    expect(document.activeElement?.textContent).toBe('Disconnect');
  });
});

describe('the header\u2019s status line', () => {
  const state = (board: Partial<HidDeviceEntry> | null): DeviceState =>
    ({
      connection: 'connected',
      board: board && hidEntry(board),
    }) as DeviceState;

  it.each([
    [{ serial_number: 'SIM0001', location: '1-1' }, 'Connected to Veltra Lite (Brisklane) \u00b7 serial SIM0001 \u00b7 USB 1-1'],
    [{ serial_number: 'SIM0002', location: '1-2' }, 'Connected to Veltra Lite (Brisklane) \u00b7 serial SIM0002 \u00b7 USB 1-2'],
    [{ serial_number: null, location: '1-4.2' }, 'Connected to Veltra Lite (Brisklane) \u00b7 USB 1-4.2'],
    [{ serial_number: 'X', location: null }, 'Connected to Veltra Lite (Brisklane) \u00b7 serial X'],
    [{}, 'Connected to Veltra Lite (Brisklane)'],
    [null, 'Connected'],
  ])('names %j', (board, line) => {
    expect(statusLine(state(board))).toBe(line);
  });
});
