import { describe, expect, it } from 'vitest';
import { VeltraClient } from '../src/ipc';
import { DeviceController, initialDeviceState, type DeviceState } from '../src/model/device';
import { boardsKnown, whenReady } from '../src/model/firstScreen';
import { Store } from '../src/model/store';
import { hidEntry } from './boardFixtures';
import { FakeBridge, settle } from './fakeBridge';

describe('boards known for the first screen', () => {
  it.each<[string, Partial<DeviceState>, boolean]>([
    ['nothing yet', {}, false],
    ['a listing under way', { busy: 'listing' }, false],
    ['the running boards, update mode still asked', { devices: [hidEntry({ path: '/dev/hidraw1' })] }, true],
    ['a listing that found none', { listed: true }, true],
    ['a listing that failed', { error: 'the HID actor did not answer' }, true],
  ])('%s', (_, patch, known) => {
    expect(boardsKnown({ ...initialDeviceState(), ...patch })).toBe(known);
  });
});

const board = hidEntry({ path: '/dev/hidraw1' });

describe('waiting until ready, at most so long', () => {
  // A wait the test ends by hand.
  function manualWait() {
    const waits: { ms: number; done: () => void }[] = [];
    return { waits, wait: (ms: number, done: () => void) => void waits.push({ ms, done }) };
  }
  const track = (promise: Promise<void>) => {
    const seen = { resolved: false };
    void promise.then(() => (seen.resolved = true));
    return seen;
  };

  it('is ready at once when the value already is, and sets no wait', async () => {
    const { waits, wait } = manualWait();
    const seen = track(whenReady(new Store({ ready: true }), (v) => v.ready, 15, wait));
    await settle();
    expect(seen.resolved).toBe(true);
    expect(waits).toEqual([]);
  });

  it('is ready when the value becomes so, and stops looking then', async () => {
    const { waits, wait } = manualWait();
    const store = new Store({ ready: false, n: 0 });
    let looked = 0;
    const seen = track(whenReady(store, (v) => (looked++, v.ready), 15, wait));
    store.set({ n: 1 });
    await settle();
    expect(seen.resolved).toBe(false);
    store.set({ ready: true });
    await settle();
    expect(seen.resolved).toBe(true);
    const before = looked;
    store.set({ n: 2 });
    waits[0]!.done();
    expect(looked).toBe(before);
  });

  it('gives up waiting after the time given', async () => {
    const { waits, wait } = manualWait();
    const seen = track(whenReady(new Store({ ready: false }), (v) => v.ready, 15, wait));
    expect(waits.map((w) => w.ms)).toEqual([15]);
    await settle();
    expect(seen.resolved).toBe(false);
    waits[0]!.done();
    await settle();
    expect(seen.resolved).toBe(true);
  });

  // The first listing hangs until the test answers it; or the native side's set comes first.
  it.each<[string, (bridge: FakeBridge, answer: () => void) => void]>([
    ['the listing answers', (_, answer) => answer()],
    ['the native side hands over its set', (bridge) =>
      bridge.emit('boards-changed', { running: [board], running_error: null, update_mode: [], update_mode_error: null })],
  ])('knows the boards of a controller once %s', async (_, arrive) => {
    let answer: () => void = () => {};
    const bridge = new FakeBridge()
      .on('list_uboot_devices', () => new Promise(() => {}))
      .on('list_devices', () => new Promise((resolve) => (answer = () => resolve([board]))));
    const device = new DeviceController(new VeltraClient(bridge));
    void device.refresh();
    const seen = track(whenReady(device.state, boardsKnown, 60_000));
    await settle();
    expect(seen.resolved).toBe(false);
    arrive(bridge, answer);
    await settle();
    expect(seen.resolved).toBe(true);
    expect(device.state.get().devices).toEqual([board]);
  });
});
