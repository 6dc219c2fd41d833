import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { cssVar, flash, h, onColorSchemeChange, setText } from '../dom';
import { errorMessage, type TelemetrySample, type VeltraClient } from '../ipc';
import type { DeviceController } from '../model/device';
import { uptime } from '../model/format';
import {
  SPIKE_THRESHOLD_PERCENT,
  TelemetryBuffer,
  TIME_WINDOWS,
  exportFileName,
  telemetryCsv,
  type ChartField,
  type WindowData,
} from '../model/telemetry';
import type { Screen } from './screen';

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

const CHARTS: ChartSpec[] = [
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

interface Figure {
  label: string;
  value: (s: TelemetrySample) => string;
}

const kb = (v: number) => `${v.toFixed(1)} KB`;
const FIGURES: Figure[] = [
  { label: 'CPU load', value: (s) => `${s.cpu_usage_percent} %` },
  { label: 'CPU clock', value: (s) => `${s.cpu_clk_mhz} MHz` },
  { label: 'Volume', value: (s) => String(s.volume) },
  { label: 'RAM used', value: (s) => kb(s.used_ram_kb) },
  { label: 'RAM free', value: (s) => kb(s.free_ram_kb) },
  { label: 'Lowest free', value: (s) => kb(s.min_free_ram_kb) },
  { label: 'Uptime', value: (s) => uptime(s.uptime_sec) },
  { label: 'Current task', value: (s) => String(s.curr_task) },
  { label: 'Top task', value: (s) => s.top_task || '\u2014' },
];

class Chart {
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
    if (width === 0 || height === 0) return;
    if (!this.plot) this.plot = new uPlot(this.options(width, height), this.data, this.plotHost);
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

export function telemetryScreen(
  client: VeltraClient,
  device: DeviceController,
  clock: () => number = () => Date.now() / 1000,
): Screen {
  const buffer = new TelemetryBuffer();
  let windowSeconds: number = TIME_WINDOWS[0].seconds;
  let paused = false;
  let visible = false;
  let frameRequested = false;
  let frozenAt = clock();
  // Keeps the time axis moving when no samples come (no board).
  let ticker: number | undefined;

  const range = (): [number, number] => {
    const end = paused ? frozenAt : clock();
    return [end - windowSeconds, end];
  };
  const charts = CHARTS.map((spec) => new Chart(spec, range));

  const figureValues = FIGURES.map(() => h('dd', {}, '\u2014'));
  const spikeValue = h('dd', {}, '0');
  const figures = h(
    'dl',
    { className: 'figures' },
    ...FIGURES.map((f, i) => h('div', {}, h('dt', {}, f.label), figureValues[i]!)),
    h('div', {}, h('dt', {}, 'Spikes in view'), spikeValue),
  );
  const waiting = h('p', { className: 'muted waiting' }, 'Waiting for telemetry from the board\u2026');
  const pause = h('button', { type: 'button', 'aria-pressed': 'false', onclick: togglePause }, 'Pause');
  const exportFeedback = h('span', { className: 'feedback', 'aria-live': 'polite' });
  const exportButton = h('button', { type: 'button', onclick: () => void exportCsv() }, 'Export CSV\u2026');

  // The samples in view, to a file the user chooses in the native save dialog.
  async function exportCsv(): Promise<void> {
    const [from, to] = range();
    const samples = buffer.samples(to, to - from);
    try {
      const saved = await client.facility('dialog.save_text', {
        title: 'Export telemetry',
        name: exportFileName('telemetry', 'csv', new Date()),
        text: telemetryCsv(samples),
      });
      if (saved !== null) flash(exportFeedback, `Saved ${samples.length} samples to ${saved}`, 6000);
    } catch (error) {
      flash(exportFeedback, `Not saved: ${errorMessage(error)}`, 8000);
    }
  }
  const windowGroup = h(
    'div',
    { className: 'segmented', role: 'radiogroup', 'aria-label': 'Time window' },
    ...TIME_WINDOWS.map((w, i) => {
      const button = h(
        'button',
        {
          type: 'button',
          role: 'radio',
          'aria-checked': i === 0 ? 'true' : 'false',
          tabindex: i === 0 ? '0' : '-1',
          onclick: () => chooseWindow(i),
        },
        w.label,
      );
      return button;
    }),
  );
  windowGroup.addEventListener('keydown', (event) => {
    const current = TIME_WINDOWS.findIndex((w) => w.seconds === windowSeconds);
    const step = event.key === 'ArrowRight' || event.key === 'ArrowDown' ? 1 : event.key === 'ArrowLeft' || event.key === 'ArrowUp' ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = (current + step + TIME_WINDOWS.length) % TIME_WINDOWS.length;
    chooseWindow(next);
    (windowGroup.children[next] as HTMLElement).focus();
  });

  const grid = h('div', { className: 'charts' }, ...charts.map((c) => c.element));
  const element = h(
    'section',
    { className: 'screen telemetry-screen', 'aria-labelledby': 'telemetry-title' },
    h(
      'div',
      { className: 'screen-head' },
      h('h1', { id: 'telemetry-title' }, 'Telemetry'),
      h('div', { className: 'actions' }, windowGroup, pause, exportButton),
    ),
    exportFeedback,
    figures,
    h('div', { className: 'charts-frame' }, grid, waiting),
  );

  const resize = new ResizeObserver(() => charts.forEach((c) => c.resize()));
  onColorSchemeChange(() => charts.forEach((c) => c.rebuild()));

  client.listen('telemetry-update', (sample) => {
    buffer.push(clock(), sample);
    requestRedraw();
  });
  device.state.subscribe((state) => {
    if (state.connection === 'disconnected' && buffer.latest !== null) {
      buffer.pushGap(clock());
      requestRedraw();
    }
  });

  function chooseWindow(index: number): void {
    windowSeconds = TIME_WINDOWS[index]!.seconds;
    Array.from(windowGroup.children).forEach((b, i) => {
      b.setAttribute('aria-checked', i === index ? 'true' : 'false');
      b.setAttribute('tabindex', i === index ? '0' : '-1');
    });
    redraw(true);
  }

  function togglePause(): void {
    paused = !paused;
    frozenAt = clock();
    pause.setAttribute('aria-pressed', String(paused));
    setText(pause, paused ? 'Resume' : 'Pause');
    redraw(true);
  }

  function requestRedraw(): void {
    if (frameRequested || !visible) return;
    frameRequested = true;
    requestAnimationFrame(() => {
      frameRequested = false;
      redraw(false);
    });
  }

  // The figures always show the newest sample; the charts stand still while paused.
  function redraw(force: boolean): void {
    const latest = buffer.latest;
    FIGURES.forEach((f, i) => setText(figureValues[i]!, latest ? f.value(latest) : '\u2014'));
    waiting.hidden = buffer.size > 0;
    if (paused && !force) return;
    const [, end] = range();
    const data = buffer.window(end, windowSeconds);
    setText(spikeValue, String(data.spikeCount));
    charts.forEach((c) => c.setData(data));
  }

  return {
    id: 'telemetry',
    title: 'Telemetry',
    element,
    shown() {
      visible = true;
      ticker = window.setInterval(() => requestRedraw(), 1000);
      charts.forEach((c) => resize.observe(c.element));
      charts.forEach((c) => c.resize());
      redraw(true);
    },
    hidden() {
      visible = false;
      window.clearInterval(ticker);
      resize.disconnect();
    },
  };
}
