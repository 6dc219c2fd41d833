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

// Every member of a sample, in the order the board's event has them: the columns of the CSV.
const SAMPLE_FIELDS = [
  'cpu_clk_mhz',
  'cpu_usage_percent',
  'curr_task',
  'volume',
  'total_ram_kb',
  'free_ram_kb',
  'used_ram_kb',
  'min_free_ram_kb',
  'uptime_sec',
  'top_task',
] as const satisfies readonly (keyof TelemetrySample)[];
const NUMBER_FIELDS = SAMPLE_FIELDS.filter((f) => f !== 'top_task') as Exclude<(typeof SAMPLE_FIELDS)[number], 'top_task'>[];
// Where each charted field is kept among the numbers of a slot.
const CHART_SLOTS = FIELDS.map((f) => NUMBER_FIELDS.indexOf(f));

// A sample as it was received, with when.
export interface TimedSample {
  time: number; // seconds, Unix time
  sample: TelemetrySample;
}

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
  private readonly values: Float64Array; // NUMBER_FIELDS.length per slot; NaN: not a number
  private readonly topTasks: string[];
  private readonly gaps: Uint8Array; // 1: the board was away
  private start = 0;
  private count = 0;
  private latestSample: TelemetrySample | null = null;

  constructor(readonly capacity = DEFAULT_CAPACITY) {
    this.times = new Float64Array(capacity);
    this.values = new Float64Array(capacity * NUMBER_FIELDS.length);
    this.topTasks = new Array<string>(capacity).fill('');
    this.gaps = new Uint8Array(capacity);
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
    NUMBER_FIELDS.forEach((field, k) => {
      const value = sample[field];
      this.values[slot * NUMBER_FIELDS.length + k] = Number.isFinite(value) ? value : NaN;
    });
    this.topTasks[slot] = typeof sample.top_task === 'string' ? sample.top_task : '';
    this.gaps[slot] = 0;
  }

  // The board went away: the lines break here instead of joining across the absence.
  pushGap(timeSeconds: number): void {
    this.latestSample = null;
    if (this.count > 0 && this.isGap(this.slotAt(this.count - 1))) return;
    const slot = this.nextSlot(timeSeconds);
    for (let k = 0; k < NUMBER_FIELDS.length; k++) this.values[slot * NUMBER_FIELDS.length + k] = NaN;
    this.topTasks[slot] = '';
    this.gaps[slot] = 1;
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
        const v = this.values[slot * NUMBER_FIELDS.length + CHART_SLOTS[k]!]!;
        columns[field][i] = Number.isNaN(v) ? null : v;
      });
      const load = columns.cpu_usage_percent[i] ?? null;
      const spike = load !== null && load > SPIKE_THRESHOLD_PERCENT;
      spikes[i] = spike ? load : null;
      if (spike) spikeCount += 1;
    }
    return { time, columns, spikes, spikeCount };
  }

  // The samples from `now - seconds` up to `now`, oldest first, without the gaps.
  samples(now: number, seconds: number): TimedSample[] {
    const from = now - seconds;
    const out: TimedSample[] = [];
    for (let i = 0; i < this.count; i++) {
      const slot = this.slotAt(i);
      const time = this.times[slot]!;
      if (time < from || time > now || this.isGap(slot)) continue;
      const sample = { top_task: this.topTasks[slot]! } as TelemetrySample;
      NUMBER_FIELDS.forEach((field, k) => {
        sample[field] = this.values[slot * NUMBER_FIELDS.length + k]!;
      });
      out.push({ time, sample });
    }
    return out;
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
    return this.gaps[slot] === 1;
  }
}

// Samples as CSV, in the one format that `jlflash telemetry --csv` writes too: a header, then a
// line per sample with its time (UTC, ISO 8601 with milliseconds) and every member of the
// sample in the event's order. Numbers are plain decimals; the task name is quoted only where
// it has to be (RFC 4180).
export function telemetryCsv(samples: readonly TimedSample[]): string {
  const lines = [['time', ...SAMPLE_FIELDS].join(',')];
  for (const { time, sample } of samples) {
    const cells = SAMPLE_FIELDS.map((field) =>
      field === 'top_task' ? csvText(sample.top_task) : plainDecimal(sample[field]),
    );
    lines.push([new Date(Math.round(time * 1000)).toISOString(), ...cells].join(','));
  }
  return lines.map((line) => `${line}\n`).join('');
}

// A number as plain decimal text: integers without a fraction, others the shortest text that
// reads back as the same number, never with an exponent (48, 47.5, 0.0000001).
export function plainDecimal(value: number): string {
  if (!Number.isFinite(value)) return '';
  if (Object.is(value, -0)) return '0';
  const text = String(value);
  const match = /^(-?)(\d+)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!match) return text;
  const [, sign, whole, fraction = '', exponent] = match;
  const digits = whole! + fraction;
  const point = whole!.length + Number(exponent);
  if (point <= 0) return `${sign}0.${'0'.repeat(-point)}${digits}`;
  if (point >= digits.length) return `${sign}${digits}${'0'.repeat(point - digits.length)}`;
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

function csvText(text: string): string {
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// A file name for an export made at this moment (local time): prefix-YYYYMMDD-HHMMSS.ext.
export function exportFileName(prefix: string, extension: string, at: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const stamp = `${at.getFullYear()}${two(at.getMonth() + 1)}${two(at.getDate())}-${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
  return `${prefix}-${stamp}.${extension}`;
}
