import type { HidDeviceEntry, UbootDeviceEntry } from '../src/ipc';

// A running Veltra Lite as the board list has it; tests change what they look at.
export function hidEntry(overrides: Partial<HidDeviceEntry> = {}): HidDeviceEntry {
  return {
    path: '/dev/hidraw0',
    vendor_id: 0x4c4a,
    product_id: 0x4155,
    product_string: 'Veltra Lite',
    manufacturer_string: 'Brisklane',
    usage_page: 0xff00,
    interface_number: 2,
    ...overrides,
  };
}

// A board in update mode at a location.
export function ubootEntry(location: string | null): UbootDeviceEntry {
  return { location, vendor_id: 0x4c4a, product_id: 0x2542, product_string: 'UBOOT1.00' };
}
