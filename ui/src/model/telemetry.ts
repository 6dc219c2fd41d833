import type { TelemetrySample } from '../ipc';

// Loads above this are spikes; the board logs them the same way.
export const SPIKE_THRESHOLD_PERCENT = 20;

export const TIME_WINDOWS = [
  { label: '1 min', seconds: 60 },
  { label: '5 min', seconds: 300 },
  { label: '15 min', seconds: 900 },
  { label: '1 h', seconds: 3600 },
] as const;

const LONGEST_WINDOW_SECONDS = 3600;
// Two samples a second for the longest window, with room for a faster board.
export const DEFAULT_CAPACITY = 4 * LONGEST_WINDOW_SECONDS;

const FIELDS = [
  'cpu_usage_percent',
  'cpu_clk_mhz',
  'volume',
  'used_ram_kb',
  'free_ram_kb',
  'min_free_ram_kb',
] as const;
export type ChartField = (typeof FIELDS)[number];

export type Column = (number | null)[];

// What the charts draw for one time window: x in seconds (Unix time), one column per field, and
// the load again only where it is a spike. A null marks a gap (the board was away).
export interface WindowData {
  time: number[];
  columns: Record<ChartField, Column>;
  spikes: Column;
  spikeCount: number;
}

// A fixed-size ring of samples: memory stays the same however long the app runs.
export class TelemetryBuffer {
  private readonly times: Float64Array;
  private readonly values: Float64Array; // FIELDS.length per slot; NaN marks a gap
  private start = 0;
  private count = 0;
  private latestSample: TelemetrySample | null = null;

  constructor(readonly capacity = DEFAULT_CAPACITY) {
    this.times = new Float64Array(capacity);
    this.values = new Float64Array(capacity * FIELDS.length);
  }

  get size(): number {
    return this.count;
  }

  get latest(): TelemetrySample | null {
    return this.latestSample;
  }

  push(timeSeconds: number, sample: TelemetrySample): void {
    this.latestSample = sample;
    const slot = this.nextSlot(timeSeconds);
    FIELDS.forEach((field, k) => {
      const value = sample[field];
      this.values[slot * FIELDS.length + k] = Number.isFinite(value) ? value : NaN;
    });
  }

  // The board went away: the lines break here instead of joining across the absence.
  pushGap(timeSeconds: number): void {
    this.latestSample = null;
    if (this.count > 0 && this.isGap(this.slotAt(this.count - 1))) return;
    const slot = this.nextSlot(timeSeconds);
    for (let k = 0; k < FIELDS.length; k++) this.values[slot * FIELDS.length + k] = NaN;
  }

  clear(): void {
    this.start = 0;
    this.count = 0;
    this.latestSample = null;
  }

  // Samples from `now - seconds` up to `now`, oldest first.
  window(now: number, seconds: number): WindowData {
    const from = now - seconds;
    let first = this.count;
    for (let i = 0; i < this.count; i++) {
      if (this.times[this.slotAt(i)]! >= from) {
        first = i;
        break;
      }
    }
    const n = this.count - first;
    const time: number[] = new Array(n);
    const columns = Object.fromEntries(FIELDS.map((f) => [f, new Array(n)])) as Record<
      ChartField,
      Column
    >;
    const spikes: Column = new Array(n);
    let spikeCount = 0;
    for (let i = 0; i < n; i++) {
      const slot = this.slotAt(first + i);
      time[i] = this.times[slot]!;
      FIELDS.forEach((field, k) => {
        const v = this.values[slot * FIELDS.length + k]!;
        columns[field][i] = Number.isNaN(v) ? null : v;
      });
      const load = columns.cpu_usage_percent[i] ?? null;
      const spike = load !== null && load > SPIKE_THRESHOLD_PERCENT;
      spikes[i] = spike ? load : null;
      if (spike) spikeCount += 1;
    }
    return { time, columns, spikes, spikeCount };
  }

  private nextSlot(timeSeconds: number): number {
    let slot: number;
    if (this.count < this.capacity) {
      slot = this.slotAt(this.count);
      this.count += 1;
    } else {
      slot = this.start;
      this.start = (this.start + 1) % this.capacity;
    }
    this.times[slot] = timeSeconds;
    return slot;
  }

  private slotAt(index: number): number {
    return (this.start + index) % this.capacity;
  }

  private isGap(slot: number): boolean {
    return Number.isNaN(this.values[slot * FIELDS.length]!);
  }
}

// The samples of a window as CSV: a header, then one line per sample with its time (UTC, ISO
// 8601) and the charted figures; a gap (the board was away) is a line with empty figures.
export function windowCsv(data: WindowData): string {
  const lines = [['time', ...FIELDS].join(',')];
  data.time.forEach((seconds, i) => {
    const figures = FIELDS.map((field) => {
      const value = data.columns[field][i];
      return value === null || value === undefined ? '' : String(value);
    });
    lines.push([new Date(seconds * 1000).toISOString(), ...figures].join(','));
  });
  return lines.join('\n') + '\n';
}

// A file name for an export made at this moment (local time): prefix-YYYYMMDD-HHMMSS.ext.
export function exportFileName(prefix: string, extension: string, at: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const stamp = `${at.getFullYear()}${two(at.getMonth() + 1)}${two(at.getDate())}-${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
  return `${prefix}-${stamp}.${extension}`;
}
