import './diagnostics.css';
import { copyText, flash, h, replaceChildren, setText } from '../dom';
import type { DeviceController } from '../model/device';
import type { DiagnosticsController } from '../model/diagnosticsController';
import { reportBlocks } from '../model/diagnostics';
import { confirmRestartIntoUpdateMode } from './device';
import { errorBox } from './errorBox';
import type { Screen } from './screen';

export function diagnosticsScreen(diagnostics: DiagnosticsController, device: DeviceController): Screen {
  // A labelled region a screen reader can find, with a heading per device; it scrolls with the
  // keys. The text as the native side wrote it is what Copy takes.
  const report = h('div', { className: 'report', tabindex: '0', role: 'region', 'aria-label': 'USB diagnostic report' });
  const feedback = h('span', { className: 'feedback', 'aria-live': 'polite' });
  const run = h('button', { type: 'button', className: 'primary', onclick: () => void diagnostics.diagnose() }, 'Run USB diagnostics');
  const copy = h('button', { type: 'button', disabled: true, onclick: () => void copyReport() }, 'Copy report');
  const dfu = h('button', { type: 'button', onclick: () => void triggerDfu() }, 'Restart boards into update mode\u2026');
  const dfuResult = h('p', { className: 'muted', role: 'status' });
  const diagnoseErrors = errorBox();
  const dfuErrors = errorBox();

  const element = h(
    'section',
    { className: 'screen diagnostics-screen', 'aria-labelledby': 'diagnostics-title' },
    h('h1', { id: 'diagnostics-title' }, 'USB diagnostics'),
    h(
      'p',
      { className: 'muted lead' },
      'Lists every USB device of the JieLi range that this computer sees, whether it can be opened and its interfaces. Support staff may ask for this report.',
    ),
    h('div', { className: 'actions left' }, run, copy, feedback),
    diagnoseErrors.element,
    report,
    h('h2', {}, 'Update mode'),
    h(
      'p',
      { className: 'muted' },
      'Asks attached boards to restart into their USB update mode (UBOOT), without writing anything. Useful before running the diagnostics again.',
    ),
    h('div', { className: 'actions left' }, dfu),
    dfuResult,
    dfuErrors.element,
  );
  report.append(h('p', { className: 'muted' }, 'No report yet.'));

  // One block per device: where it is, the technical lines, the verdict in plain words.
  function showReport(text: string): void {
    const blocks = reportBlocks(text);
    if (blocks.length === 0) {
      replaceChildren(report, h('pre', {}, text));
      return;
    }
    replaceChildren(
      report,
      ...blocks.map((block) =>
        h(
          'section',
          { className: 'report-block' },
          block.where === null ? null : h('h2', {}, block.where),
          h('pre', {}, block.lines.join('\n')),
          block.verdict === null
            ? null
            : h('p', { className: 'verdict', 'data-tone': block.problem ? 'warn' : 'ok' }, `Verdict: ${block.verdict}`),
        ),
      ),
    );
  }

  let shownReport: string | null = null;
  diagnostics.state.subscribe((state) => {
    run.disabled = state.running;
    setText(run, state.running ? 'Running\u2026' : 'Run USB diagnostics');
    diagnoseErrors.set(state.error);
    copy.disabled = state.report === null;
    if (state.report !== null && state.report !== shownReport) showReport(state.report);
    shownReport = state.report;
  });

  async function copyReport(): Promise<void> {
    const ok = await copyText(diagnostics.state.get().report ?? '');
    flash(feedback, ok ? 'Copied' : 'Copy failed');
  }

  async function triggerDfu(): Promise<void> {
    if (await confirmRestartIntoUpdateMode()) await device.restartIntoUpdateMode();
  }

  device.state.subscribe((state) => {
    dfu.disabled = state.restart !== null && state.restart.phase !== 'done';
    setText(
      dfuResult,
      state.restart?.phase === 'done'
        ? (state.restart.report ?? '')
        : state.restart
          ? 'Request sent. Looking for boards in update mode\u2026'
          : '',
    );
    dfuErrors.set(state.restart === null ? null : state.error, state.restart === null ? null : state.hint);
  });

  return {
    id: 'diagnostics',
    title: 'USB diagnostics',
    element,
  };
}
