import { describe, expect, it } from 'vitest';
import { reportBlocks } from '../src/model/diagnostics';

describe('the USB diagnostic report on screen', () => {
  it('reads one block per device: where it is, its lines, its verdict', () => {
    const text = [
      '',
      'USB 1-1, serial SIM0001',
      'device 0x4c4a:0x4155',
      '  open: OK',
      '  iface #0 class 0x03 eps[0x81/Interrupt,0x02/Interrupt] claim:OK kdrv_active:Ok(false)',
      '  verdict: running board, reachable',
      '',
      'USB 1-2, serial SIM0001',
      'device 0x4c4a:0x2542',
      '  open: FAILED: Access denied (insufficient permissions)',
      '  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk]',
      '  verdict: cannot be opened: Access denied (insufficient permissions)',
      '',
    ].join('\n');
    expect(reportBlocks(text)).toEqual([
      {
        where: 'USB 1-1, serial SIM0001',
        lines: [
          'device 0x4c4a:0x4155',
          '  open: OK',
          '  iface #0 class 0x03 eps[0x81/Interrupt,0x02/Interrupt] claim:OK kdrv_active:Ok(false)',
        ],
        verdict: 'running board, reachable',
        problem: false,
      },
      {
        where: 'USB 1-2, serial SIM0001',
        lines: ['device 0x4c4a:0x2542', '  open: FAILED: Access denied (insufficient permissions)', '  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk]'],
        verdict: 'cannot be opened: Access denied (insufficient permissions)',
        problem: true,
      },
    ]);
  });

  it.each([
    ['a device without where or verdict lines (an older report)', '\ndevice 0x4c4a:0x2542\n  open: OK\n'],
    ['no device', 'No JieLi-range USB devices found at all.\n'],
    ['the list could not be read', 'usb enumerate failed: Input/Output Error'],
    ['nothing', ''],
  ])('leaves %s as plain text', (_name, text) => {
    expect(reportBlocks(text)).toEqual([]);
  });

  it.each([
    ['in update mode, can be programmed', false],
    ['in update mode, cannot be programmed: no bulk endpoints', true],
    ['not a board: its product id is not one of the boards\u2019', true],
    ['cannot be examined: Pipe error', true],
  ])('marks the verdict %j as a problem: %s', (verdict, problem) => {
    expect(reportBlocks(`\nUSB 1-1, serial S\ndevice 0x4c4a:0x2542\n  verdict: ${verdict}\n`)[0]?.problem).toBe(problem);
  });
});
