import { describe, expect, it } from 'vitest';
import { exportFileName, plainDecimal, TelemetryBuffer, telemetryCsv } from '../src/model/telemetry';
import { sample } from './telemetryFixtures';

describe('TelemetryBuffer', () => {
  it('never holds more than its capacity and keeps the newest samples in order', () => {
    const buffer = new TelemetryBuffer(100);
    for (let i = 0; i < 1000; i++) buffer.push(i, sample(i % 50));
    expect(buffer.size).toBe(100);
    const data = buffer.window(999, 10_000);
    expect(data.time).toEqual(Array.from({ length: 100 }, (_, i) => 900 + i));
  });

  it('returns only the chosen time window, across the ring wrapping round', () => {
    const buffer = new TelemetryBuffer(8);
    for (let t = 0; t < 13; t += 1) buffer.push(t, sample(t));
    const data = buffer.window(12, 3);
    expect(data.time).toEqual([9, 10, 11, 12]);
    expect(data.columns.cpu_usage_percent).toEqual([9, 10, 11, 12]);
  });

  it('marks loads above 20 % as spikes', () => {
    const buffer = new TelemetryBuffer();
    [5, 20, 21, 80, 0].forEach((load, t) => buffer.push(t, sample(load)));
    const data = buffer.window(4, 60);
    expect(data.spikes).toEqual([null, null, 21, 80, null]);
    expect(data.spikeCount).toBe(2);
  });

  it('breaks the lines where the board was away, once per absence', () => {
    const buffer = new TelemetryBuffer();
    buffer.push(0, sample(1));
    buffer.pushGap(1);
    buffer.pushGap(2);
    buffer.push(3, sample(2));
    const data = buffer.window(3, 60);
    expect(data.time).toEqual([0, 1, 3]);
    expect(data.columns.used_ram_kb).toEqual([28, null, 28]);
    expect(buffer.latest?.cpu_usage_percent).toBe(2);
  });

  it('forgets the current figures when the board goes away', () => {
    const buffer = new TelemetryBuffer();
    buffer.push(0, sample(1));
    buffer.pushGap(1);
    expect(buffer.latest).toBeNull();
  });

  it('keeps memory fixed over a day of samples', () => {
    const buffer = new TelemetryBuffer();
    for (let t = 0; t < 2 * 86400; t++) buffer.push(t / 2, sample(t % 30));
    expect(buffer.size).toBe(buffer.capacity);
    expect(buffer.window(86400, 3600).time.length).toBeLessThanOrEqual(7201);
  });
});

describe('telemetry export', () => {
  it('writes the samples in view as CSV: time, then every member in the event\u2019s order', () => {
    const buffer = new TelemetryBuffer(8);
    const early = 1_699_999_000; // before the window: not exported
    const board = {
      cpu_clk_mhz: 160, cpu_usage_percent: 12.5, curr_task: 1, volume: 30, total_ram_kb: 512,
      free_ram_kb: 200, used_ram_kb: 312, min_free_ram_kb: 150, uptime_sec: 9, top_task: 'audio',
    };
    buffer.push(early, board);
    buffer.push(1_700_000_000.123, board);
    buffer.pushGap(1_700_000_001); // the board was away: no line
    buffer.push(1_700_000_002, { ...board, volume: 31, free_ram_kb: 47.5 });
    const csv = telemetryCsv(buffer.samples(1_700_000_002, 10));
    expect(csv.split('\n')).toEqual([
      'time,cpu_clk_mhz,cpu_usage_percent,curr_task,volume,total_ram_kb,free_ram_kb,used_ram_kb,min_free_ram_kb,uptime_sec,top_task',
      '2023-11-14T22:13:20.123Z,160,12.5,1,30,512,200,312,150,9,audio',
      '2023-11-14T22:13:22.000Z,160,12.5,1,31,512,47.5,312,150,9,audio',
      '',
    ]);
    expect(telemetryCsv([])).toBe(`${csv.split('\n')[0]}\n`);
    expect(exportFileName('telemetry', 'csv', new Date(2026, 4, 6, 7, 8, 9))).toBe('telemetry-20260506-070809.csv');
  });

  it.each([
    [48, '48'],
    [47.5, '47.5'],
    [-3, '-3'],
    [-0, '0'],
    [0.1 + 0.2, '0.30000000000000004'],
    [1e-7, '0.0000001'],
    [-1.25e-8, '-0.0000000125'],
    [1e21, '1000000000000000000000'],
    [1.5e22, '15000000000000000000000'],
    [123456789012, '123456789012'],
  ])('writes %d as %s, which reads back the same', (value, text) => {
    expect(plainDecimal(value)).toBe(text);
    expect(Number(text)).toBe(value === 0 ? 0 : value);
  });

  it.each([
    ['dsp', 'dsp'],
    ['', ''],
    ['a b', 'a b'],
    ['a,b', '"a,b"'],
    ['a"b', '"a""b"'],
    ['line\nbreak', '"line\nbreak"'],
    ['cr\r', '"cr\r"'],
  ])('writes the task name %j as %j', (task, cell) => {
    const buffer = new TelemetryBuffer(4);
    buffer.push(1, { ...sample(1), top_task: task });
    expect(telemetryCsv(buffer.samples(1, 10)).split('\n').slice(1).join('\n')).toBe(
      `1970-01-01T00:00:01.000Z,160,1,3,12,128,100,28,90,5,${cell}\n`,
    );
  });
});
