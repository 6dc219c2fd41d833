import type { FwUpdateResult, HidDeviceEntry } from '../src/ipc';
import { hidEntry } from './boardFixtures';

// A Veltra Lite as the simulator lists it: at USB 1-n with serial number SIM000n.
export function lite(n: number, over: Partial<HidDeviceEntry> = {}): HidDeviceEntry {
  return hidEntry({ path: `/dev/hidraw${n}`, location: `1-${n}`, serial_number: `SIM000${n}`, ...over });
}

// "fw-update-result" of an update of the board at 1-2 that failed while erasing and left it in
// update mode.
export function fwResult(over: Partial<FwUpdateResult> = {}): FwUpdateResult {
  return {
    ok: false,
    error: 'command 0xfb00 failed, CSW status 1',
    device: '1-2',
    serial_number: 'SIM0002',
    product: 'Veltra Lite',
    board: 'update-mode',
    version_before: '2.0.1',
    version_after: null,
    flash_capacity: 8388608,
    image_size: 12000,
    seconds: 3.5,
    ...over,
  };
}
