// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';
import { VeltraClient } from '../src/ipc';
import { accessFix, accessFixFor, isPermissionProblem } from '../src/model/access';
import { AppUpdateController } from '../src/model/appUpdate';
import { DeviceController } from '../src/model/device';
import { FirmwareController } from '../src/model/firmware';
import { appUpdateScreen } from '../src/views/appUpdate';
import { deviceScreen } from '../src/views/device';
import { firmwareScreen } from '../src/views/firmware';
import { FakeBridge, settle } from './fakeBridge';

describe('permission problems', () => {
  it.each([
    ['Failed to open HID device: /dev/hidraw3: Permission denied', true],
    ['usb open: Access denied (insufficient permissions)', true],
    ['timed out waiting for UBOOT device: usb open: LIBUSB_ERROR_ACCESS', true],
    ['reboot request: ACCESS DENIED', true],
    ['no board in update mode: this user has no permission for 1-1', true],
    ['usb open: Operation not permitted', true],
    ['Failed to open HID device: /dev/hidraw3: No such file or directory', false],
    ['usb open: Resource busy', false],
    ['', false],
  ])('%j is one: %s', (text, expected) => {
    expect(isPermissionProblem(text)).toBe(expected);
  });

  it.each([
    ['deb', 'sudo udevadm control --reload-rules && sudo udevadm trigger'],
    [
      'portable',
      'sudo install -m 644 70-veltra-connect.rules /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger',
    ],
    ['none', 'scripts/install-udev-rule'],
    [null, 'scripts/install-udev-rule'],
  ])('a %s installation is fixed by `%s`', (bundleType, command) => {
    expect(accessFix(bundleType).command).toBe(command);
  });

  it('finds the problem among several texts, and none where there is none', () => {
    expect(accessFixFor([null, 'usb open: Resource busy', 'x: Permission denied'], 'deb')).toEqual(
      accessFix('deb'),
    );
    expect(accessFixFor([null, 'usb open: Resource busy'], 'deb')).toBeNull();
  });
});

describe('device screen', () => {
  let bridge: FakeBridge;
  let device: DeviceController;
  let root: HTMLElement;

  beforeEach(async () => {
    document.body.replaceChildren();
    bridge = new FakeBridge().on('list_devices', () => []);
    device = new DeviceController(new VeltraClient(bridge));
    root = deviceScreen(device, Promise.resolve('deb')).element;
    document.body.append(root);
    await settle();
  });

  const notice = () => root.querySelector<HTMLElement>('.access-notice')!;

  it('shows the fix while the reconnection cannot open a board for lack of permission', async () => {
    bridge.emit('hid-open-error', { path: '/dev/hidraw3', error: 'Permission denied' });
    expect(notice().hidden).toBe(false);
    expect(notice().querySelector('code')!.textContent).toBe(accessFix('deb').command);

    // Another board's unrelated failure does not clear it; the board opening does.
    bridge.emit('hid-open-error', { path: '/dev/hidraw4', error: 'Resource busy' });
    expect(notice().hidden).toBe(false);
    bridge.emit('hid-open-error', { path: '/dev/hidraw3', error: null });
    expect(notice().hidden).toBe(true);
    expect(device.state.get().openErrors).toEqual({ '/dev/hidraw4': 'Resource busy' });
  });

  it('shows the fix when connecting is refused', async () => {
    bridge.on('connect_hid', () => {
      throw 'Failed to open HID device: /dev/hidraw3: Permission denied';
    });
    await device.connect('/dev/hidraw3');
    expect(notice().hidden).toBe(false);
    // The exact text stays visible too.
    expect(root.querySelector('.error-text')!.textContent).toContain('Permission denied');
  });
});

describe('firmware screen', () => {
  it('shows the fix of this installation for an update refused access to the board', async () => {
    document.body.replaceChildren();
    const bridge = new FakeBridge().on('flash_firmware_elevated', () => {
      throw 'timed out waiting for UBOOT device: usb open: Access denied (insufficient permissions)';
    });
    const firmware = new FirmwareController(new VeltraClient(bridge));
    const root = firmwareScreen(firmware, { bundleType: Promise.resolve('portable') }).element;
    document.body.append(root);
    await firmware.start({ url: 'http://127.0.0.1:1/a.bin', nonce: '', sha256: '', token: null });
    await settle();
    const notice = root.querySelector<HTMLElement>('.access-notice')!;
    expect(notice.hidden).toBe(false);
    expect(notice.querySelector('code')!.textContent).toBe(accessFix('portable').command);
  });
});

describe('app update of a copy the package manager owns', () => {
  // The updater's refusals (src/updater/install_linux.cpp): the .deb, which comes as a download
  // and not from an apt repository, and a copy another package manager installed.
  const refusals = [
    {
      installed: 'from the .deb',
      text: "updates come from the package manager: this copy of Veltra Connect was installed from its Debian package; to update it, download the newer .deb from the maker and install it the same way (sudo apt install ./veltra-connect_VERSION_amd64.deb, with the new version number).",
      notice: /^This copy of Veltra Connect was installed from its Debian package; to update it, download the newer \.deb/,
      way: 'sudo apt install ./veltra-connect_VERSION_amd64.deb',
    },
    {
      installed: 'by another package manager',
      text: "updates come from the package manager: this copy of Veltra Connect was installed by the system's package manager; update it through the package manager.",
      notice: /^This copy of Veltra Connect was installed by the system's package manager/,
      way: 'update it through the package manager.',
    },
  ];

  it.each(refusals)('is a notice with the way to update, not a failure (installed $installed)', async ({ text, notice, way }) => {
    document.body.replaceChildren();
    const bridge = new FakeBridge().on('updater.check', () => {
      throw text;
    });
    const update = new AppUpdateController(new VeltraClient(bridge));
    const root = appUpdateScreen(update, Promise.resolve(null)).element;
    document.body.append(root);
    await update.check();
    expect(update.state.get()).toMatchObject({ phase: 'managed', error: null });
    expect(root.querySelector<HTMLElement>('.error-box')!.hidden).toBe(true);
    const status = root.querySelector<HTMLElement>('.update-status')!;
    expect(status.hidden).toBe(false);
    expect(status.textContent).toMatch(notice);
    expect(status.textContent).toContain(way);
  });
});
