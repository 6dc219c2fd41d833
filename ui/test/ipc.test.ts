import { describe, expect, it } from 'vitest';
import { findBridge, IpcError, rejectionText, VeltraClient } from '../src/ipc';
import { FakeBridge } from './fakeBridge';

describe('findBridge', () => {
  it.each([
    ['no bridge', {}],
    ['null', { __veltra: null }],
    ['an object without facility', { __veltra: { invoke() {}, listen() {} } }],
    ['a string', { __veltra: 'x' }],
  ])('finds nothing for %s', (_name, scope) => {
    expect(findBridge(scope)).toBeNull();
  });

  it('finds a complete bridge', () => {
    const bridge = new FakeBridge();
    expect(findBridge({ __veltra: bridge })).toBe(bridge);
  });
});

describe('VeltraClient', () => {
  it('passes command names and arguments through unchanged', async () => {
    const bridge = new FakeBridge()
      .on('connect_hid', () => null)
      .on('list_devices', () => [])
      .on('flash_firmware_elevated', () => null);
    const client = new VeltraClient(bridge);
    await client.connectHid('/dev/hidraw3');
    await client.listDevices();
    await client.flashFirmware({ url: 'http://h/f.bin', nonce: '', sha256: '', token: null });
    expect(bridge.calls).toEqual([
      { name: 'connect_hid', args: { path: '/dev/hidraw3' }, argCount: 1 },
      { name: 'list_devices', args: undefined, argCount: 0 },
      {
        name: 'flash_firmware_elevated',
        args: { url: 'http://h/f.bin', nonce: '', sha256: '', token: null },
        argCount: 1,
      },
    ]);
  });

  it.each([
    ['a plain string', 'Failed to open HID device: busy'],
    ['an Error', new Error('Failed to open HID device: busy')],
  ])('rejects with the exact native text when the bridge rejects with %s', async (_kind, reason) => {
    const bridge = new FakeBridge().on('connect_hid', () => {
      throw reason;
    });
    const failure = await new VeltraClient(bridge).connectHid('p').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(IpcError);
    expect((failure as IpcError).message).toBe('Failed to open HID device: busy');
    expect((failure as IpcError).call).toBe('connect_hid');
  });

  it('splits facility calls into facility and operation', async () => {
    const bridge = new FakeBridge().on('core.app_info', () => ({ name: 'Veltra Connect' }));
    const info = await new VeltraClient(bridge).facility('core.app_info');
    expect(info.name).toBe('Veltra Connect');
    expect(bridge.calls[0]).toMatchObject({ name: 'core.app_info', argCount: 0 });
  });

  it('delivers events and stops after unlisten', () => {
    const bridge = new FakeBridge();
    const seen: boolean[] = [];
    const unlisten = new VeltraClient(bridge).listen('device-status', (open) => seen.push(open));
    bridge.emit('device-status', true);
    unlisten();
    bridge.emit('device-status', false);
    expect(seen).toEqual([true]);
  });
});

describe('rejectionText', () => {
  it.each([
    ['text', 'text'],
    [new Error('boom'), 'boom'],
    [{ code: 1 }, '{"code":1}'],
    [undefined, 'unknown error'],
  ])('%j → %s', (reason, text) => {
    expect(rejectionText(reason)).toBe(text);
  });
});
