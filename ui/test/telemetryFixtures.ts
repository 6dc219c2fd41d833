import type { TelemetrySample } from '../src/ipc';

// A sample as the board sends it, at a CPU load; tests change what they look at.
export function sample(load: number, extra: Partial<TelemetrySample> = {}): TelemetrySample {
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
