import './telemetry.css';
import { flash, h, onColorSchemeChange, setText } from '../dom';
import { errorMessage, type TelemetrySample } from '../ipc';
import { uptime } from '../model/format';
import { TIME_WINDOWS } from '../model/telemetry';
import type { TelemetryController } from '../model/telemetryController';
import type { Screen } from './screen';
import { Chart, CHARTS, loadPlots } from './telemetry/chart';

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

export function telemetryScreen(
  telemetry: TelemetryController,
  clock: () => number = () => Date.now() / 1000,
): Screen {
  const buffer = telemetry.buffer;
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
    try {
      const saved = await telemetry.exportCsv(from, to);
      if (saved !== null) flash(exportFeedback, `Saved ${saved.samples} samples to ${saved.path}`, 6000);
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

  telemetry.onChange(requestRedraw);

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
      redraw(true);
      void loadPlots().then(() => {
        if (!visible) return;
        charts.forEach((c) => c.resize());
        redraw(true);
      });
    },
    preload() {
      void loadPlots();
    },
    hidden() {
      visible = false;
      window.clearInterval(ticker);
      resize.disconnect();
    },
  };
}
