// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';
import { VeltraClient, type FwUpdateResult } from '../src/ipc';
import { DeviceController } from '../src/model/device';
import { FirmwareController } from '../src/model/firmware';
import { firmwareScreen } from '../src/views/firmware';
import { FakeBridge, settle } from './fakeBridge';
import { fwResult, lite } from './updateFixtures';

const SHA = 'ab'.repeat(32);
const twin = (n: number) => lite(n);
const outcome = (over: Partial<FwUpdateResult>) => fwResult({ version_before: null, ...over });

describe('firmware screen with twin boards', () => {
  let bridge: FakeBridge;
  let root: HTMLElement;
  let firmware: FirmwareController;
  let screen: ReturnType<typeof firmwareScreen>;
  let answer: (result: FwUpdateResult) => void;
  // The page's clock runs with the machine's; a test may move it on.
  let skew = 0;
  const clock = () => Date.now() + skew;

  beforeEach(async () => {
    document.body.replaceChildren();
    bridge = new FakeBridge()
      .on('list_devices', () => [twin(1), twin(2)])
      .on('list_uboot_devices', () => [])
      .on('leave_uboot_mode', () => null)
      .on('flash_firmware_elevated', () => new Promise((resolve, reject) => {
        answer = (result) => {
          bridge.emit('fw-update-result', result);
          if (result.ok) resolve(null);
          else reject(result.error);
        };
      }));
    const client = new VeltraClient(bridge);
    const device = new DeviceController(client);
    skew = 0;
    firmware = new FirmwareController(client, clock);
    screen = firmwareScreen(firmware, { device, client, clock });
    root = screen.element;
    document.body.append(root);
    await device.refresh();
  });

  const $ = <T extends HTMLElement>(css: string) => root.querySelector<T>(css)!;
  const visible = (css: string) => !$(css).hidden && !$(css).closest('[hidden]');

  // Fills the form for a download to the board at `location` and confirms; resolves with the
  // confirmation's text.
  async function startUpdate(location: string): Promise<string> {
    $<HTMLSelectElement>('#fw-target').value = location;
    $<HTMLInputElement>('#fw-url').value = 'https://fw.example.com/a.bin';
    $<HTMLInputElement>('#fw-sha256').value = SHA;
    $<HTMLFormElement>('form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    const dialog = document.querySelector('dialog')!;
    const text = dialog.textContent ?? '';
    dialog.returnValue = 'confirm';
    dialog.close('confirm');
    await settle();
    return text;
  }

  it('tells the twins apart in the choice, the confirmation and the progress title', async () => {
    const labels = Array.from($<HTMLSelectElement>('#fw-target').options, (o) => o.textContent);
    expect(labels).toEqual(['Veltra Lite SIM0001 at USB 1-1', 'Veltra Lite SIM0002 at USB 1-2']);
    expect(await startUpdate('1-2')).toContain('Veltra Lite SIM0002 at USB 1-2');
    expect(bridge.calls.find((c) => c.name === 'flash_firmware_elevated')?.args).toMatchObject({ device: '1-2' });
    expect($('.progress-panel h2').textContent).toBe('Updating Veltra Lite SIM0002 at USB 1-2');
    answer(outcome({ ok: true, error: null, board: 'running', version_after: 'image-0011223344556677', version_before: '1.4.2' }));
    await settle();
    expect($('.progress-panel h2').textContent).toBe('Firmware updated');
    expect($('.board-where').textContent).toContain('Board back: firmware image-0011223344556677');
    expect($('.update-log').textContent).toContain('Veltra Lite SIM0002 at USB 1-2');
  });

  it('after a failure says the board is in update mode, restarts it normally or goes back to the form with it', async () => {
    await startUpdate('1-2');
    answer(outcome({}));
    await settle();
    expect($('.progress-panel h2').textContent).toBe('Firmware update failed');
    expect($('.progress-panel .error-hint').textContent).toMatch(/refused to erase/);
    expect($('.progress-panel .error-hint').textContent).not.toMatch(/not touched/);
    expect($('.progress-panel .error-text').textContent).toBe('command 0xfb00 failed, CSW status 1');
    expect($('.where-text').textContent).toMatch(/in update mode at USB 1-2/);
    const buttons = Array.from(root.querySelectorAll<HTMLButtonElement>('.board-where button')).filter((b) => !b.hidden);
    expect(buttons.map((b) => b.textContent)).toEqual(['Restart normally', 'Update again']);

    buttons[0]!.click();
    await settle();
    expect(bridge.calls.find((c) => c.name === 'leave_uboot_mode')?.args).toEqual({ device: '1-2' });

    buttons[1]!.click();
    expect(visible('form')).toBe(true);
    expect(visible('.progress-panel')).toBe(false);
    expect($<HTMLSelectElement>('#fw-target').value).toBe('1-2');
  });

  it('opens a clean form when a board is chosen from elsewhere or the menu asks for an update', async () => {
    await startUpdate('1-1');
    answer(outcome({ ok: true, error: null, device: '1-1', serial_number: 'SIM0001', board: 'running', version_after: '2.0.0' }));
    await settle();
    expect(visible('.progress-panel')).toBe(true);
    screen.chooseTarget!('1-2');
    expect(visible('form')).toBe(true);
    expect(visible('.progress-panel')).toBe(false);
    expect($<HTMLSelectElement>('#fw-target').value).toBe('1-2');

    await startUpdate('1-2');
    answer(outcome({ board: 'untouched', error: 'firmware integrity check failed (sha256 mismatch)' }));
    await settle();
    expect($('.progress-panel .error-hint').textContent).toMatch(/The board was not touched\.$/);
    expect(visible('.board-where')).toBe(false);
    bridge.emit('menu-update-firmware', null);
    expect(visible('form')).toBe(true);
  });

  it('keeps the updated board a choice while it restarts', async () => {
    await startUpdate('1-2');
    bridge.on('list_devices', () => [twin(1)]);
    answer(outcome({ ok: true, error: null, board: 'running' }));
    await settle();
    await settle();
    const labels = Array.from($<HTMLSelectElement>('#fw-target').options, (o) => o.textContent);
    expect(labels).toEqual(['Veltra Lite SIM0001 at USB 1-1', 'Veltra Lite SIM0002 at USB 1-2 \u00b7 restarting']);
    expect($<HTMLSelectElement>('#fw-target').value).toBe('1-2');
  });

  it('tells the time left while the board is written, and no longer once the update has ended', async () => {
    await startUpdate('1-2');
    bridge.emit('fw-download-progress', { received: 12000, total: 12000 });
    bridge.emit('fw-progress', { stage: 'Writing\u2026' });
    bridge.emit('fw-progress', { percent: 10 });
    await settle();
    skew += 2000;
    bridge.emit('fw-progress', { percent: 50 });
    await settle();
    expect($('.transfer').textContent).toMatch(/^Written .* left$/);
    answer(outcome({ ok: true, error: null, board: 'running', version_after: 'image-0011223344556677' }));
    await settle();
    expect($('.transfer').textContent).toMatch(/^Written /);
    expect($('.transfer').textContent).not.toContain('left');
  });
});
