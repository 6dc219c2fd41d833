import { describe, expect, it } from 'vitest';
import type { TelemetrySample } from '../src/ipc';
import { TelemetryBuffer } from '../src/model/telemetry';

function sample(load: number, extra: Partial<TelemetrySample> = {}): TelemetrySample {
  return {
    cpu_clk_mhz: 160,
    cpu_usage_percent: load,
    curr_task: 3,
    volume: 12,
    total_ram_kb: 128,
    free_ram_kb: 100,
    used_ram_kb: 28,
    min_free_ram_kb: 90,
    uptime_sec: 5,
    top_task: 'dsp',
    ...extra,
  };
}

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
