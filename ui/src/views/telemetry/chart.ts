// The telemetry screen's charts. Each chart's frame (title, key, plot area) is there from the
// start; the chart library with its styles loads when the screen is first shown (loadPlots).
import type uPlot from 'uplot';
import { cssVar, h } from '../../dom';
import { SPIKE_THRESHOLD_PERCENT, type ChartField, type WindowData } from '../../model/telemetry';

interface SeriesSpec {
  field: ChartField;
  label: string;
  color: string; // CSS variable
}

interface ChartSpec {
  title: string;
  unit: string;
  series: SeriesSpec[];
  floorMax?: number; // the y axis reaches at least this far
  spikes?: boolean;
}

export const CHARTS: ChartSpec[] = [
  {
    title: 'CPU load',
    unit: '%',
    series: [{ field: 'cpu_usage_percent', label: 'Load', color: '--series-1' }],
    floorMax: 100,
    spikes: true,
  },
  {
    title: 'RAM',
    unit: 'KB',
    series: [
      { field: 'used_ram_kb', label: 'Used', color: '--series-1' },
      { field: 'free_ram_kb', label: 'Free', color: '--series-2' },
      { field: 'min_free_ram_kb', label: 'Lowest free', color: '--series-3' },
    ],
  },
  {
    title: 'CPU clock',
    unit: 'MHz',
    series: [{ field: 'cpu_clk_mhz', label: 'Clock', color: '--series-2' }],
  },
  {
    title: 'Volume',
    unit: '',
    series: [{ field: 'volume', label: 'Volume', color: '--series-3' }],
  },
];

let plotLibrary: typeof uPlot | null = null;

// Loads the chart library once; the charts draw from the next resize on.
export async function loadPlots(): Promise<void> {
  plotLibrary ??= (await import('./plotLibrary')).default;
}

export class Chart {
  readonly element: HTMLElement;
  private readonly plotHost: HTMLElement;
  private plot: uPlot | null = null;
  private data: uPlot.AlignedData = [[]];

  constructor(
    private readonly spec: ChartSpec,
    private readonly range: () => [number, number],
  ) {
    this.plotHost = h('div', { className: 'plot' });
    const key = h(
      'span',
      { className: 'chart-key' },
      ...spec.series.map((s) =>
        h('span', {}, h('i', { style: `background: var(${s.color})` }), s.label),
      ),
      spec.spikes
        ? h('span', {}, h('i', { className: 'spike-dot' }), `Above ${SPIKE_THRESHOLD_PERCENT} %`)
        : null,
    );
    this.element = h(
      'figure',
      { className: 'chart' },
      h(
        'figcaption',
        {},
        h('b', {}, spec.unit ? `${spec.title} (${spec.unit})` : spec.title),
        key,
      ),
      this.plotHost,
    );
  }

  setData(window: WindowData): void {
    const columns = this.spec.series.map((s) => window.columns[s.field]);
    if (this.spec.spikes) columns.push(window.spikes);
    this.data = [window.time, ...columns] as uPlot.AlignedData;
    this.plot?.setData(this.data);
  }

  resize(): void {
    const width = this.plotHost.clientWidth;
    const height = this.plotHost.clientHeight;
    if (width === 0 || height === 0 || plotLibrary === null) return;
    if (!this.plot) this.plot = new plotLibrary(this.options(width, height), this.data, this.plotHost);
    else this.plot.setSize({ width, height });
  }

  // Colours come from the page's theme, so a theme change builds the plot anew.
  rebuild(): void {
    this.plot?.destroy();
    this.plot = null;
    this.resize();
  }

  private options(width: number, height: number): uPlot.Options {
    const text = cssVar('--muted');
    const grid = cssVar('--grid');
    const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
    const series: uPlot.Series[] = [
      {},
      ...this.spec.series.map((s) => ({ label: s.label, stroke: cssVar(s.color), width: 1.5 })),
    ];
    const danger = cssVar('--danger');
    if (this.spec.spikes) {
      series.push({
        label: 'Spike',
        stroke: danger,
        paths: () => null,
        points: { show: true, size: 7, fill: danger, stroke: danger },
      });
    }
    const floorMax = this.spec.floorMax;
    return {
      width,
      height,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: {
        x: { time: true, range: () => this.range() },
        y: {
          range: (_u, _min, max) => [0, Math.max(floorMax ?? 0, (max ?? 0) * 1.1 || 1)],
        },
      },
      // Ticks at least 90 px apart: "12:34:56" never runs into its neighbour, also at 900 px.
      axes: [{ ...axis, space: 90, values: (_u, splits) => splits.map(clockTime) }, { ...axis, size: 56 }],
      series,
      hooks: this.spec.spikes ? { draw: [(u) => drawThreshold(u, danger)] } : {},
    };
  }
}

function clockTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleTimeString([], {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  });
}

function drawThreshold(u: uPlot, color: string): void {
  const y = Math.round(u.valToPos(SPIKE_THRESHOLD_PERCENT, 'y', true));
  const { ctx } = u;
  ctx.save();
  ctx.strokeStyle = color;
  ctx.globalAlpha = 0.5;
  ctx.setLineDash([4, 4]);
  ctx.beginPath();
  ctx.moveTo(u.bbox.left, y);
  ctx.lineTo(u.bbox.left + u.bbox.width, y);
  ctx.stroke();
  ctx.restore();
}

