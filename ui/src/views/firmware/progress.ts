// The update under way and its end: the stages, the bar, bytes, rate and time left, then where
// the update left the board and what brings it back.
import { h, replaceChildren, setText } from '../../dom';
import { accessFixFor } from '../../model/access';
import type { FirmwareController } from '../../model/firmware';
import {
  downloadFigures,
  elapsedSeconds,
  writeFigures,
  type FlashState,
  type StageStatus,
  type TransferFigures,
} from '../../model/flash';
import { bytes, duration } from '../../model/format';
import { boardWhere, flashChanged, recoveryText } from '../../model/updateResult';
import { accessNotice } from '../accessNotice';
import { errorBox } from '../errorBox';

const STAGE_MARKS: Record<StageStatus, string> = {
  pending: '\u25cb',
  active: '\u25d4',
  done: '\u2713',
  skipped: '\u2013',
  failed: '\u2715',
};

const STAGE_WORDS: Record<StageStatus, string> = {
  pending: 'to do',
  active: 'in progress',
  done: 'done',
  skipped: 'not needed',
  failed: 'failed',
};

function transferText(figures: TransferFigures | null, verb: string): string {
  if (figures === null) return '';
  const amount = figures.total === null ? bytes(figures.bytes) : `${bytes(figures.bytes)} of ${bytes(figures.total)}`;
  const rate = figures.rate === null ? '' : ` \u00b7 ${bytes(Math.round(figures.rate))}/s`;
  const left = figures.secondsLeft === null ? '' : ` \u00b7 ${duration(Math.ceil(figures.secondsLeft))} left`;
  return `${verb} ${amount}${rate}${left}`;
}

export interface ProgressOptions {
  clock: () => number;
  // The core facility's bundle type: picks the command shown for a permission problem.
  bundleType: Promise<string | null>;
  // "Start another update": back to the form.
  onAnother(): void;
  // "Update again": back to the form for the board the update left in update mode.
  onUpdateAgain(): void;
}

export interface ProgressPanel {
  element: HTMLElement;
  // The update the page starts now: where its firmware comes from, and its size when known.
  started(from: string, size: number | null): void;
  render(state: FlashState): void;
}

export function progressPanel(firmware: FirmwareController, options: ProgressOptions): ProgressPanel {
  const { clock } = options;
  const title = h('h2', {});
  const facts = h('p', { className: 'muted progress-facts' });
  const phaseNote = h('p', { className: 'muted' });
  const stageList = h('ol', { className: 'stages' });
  const bar = h('progress', { max: '100', 'aria-label': 'Written' });
  const percentText = h('span', { className: 'num percent' });
  const transfer = h('p', { className: 'num transfer' });
  const elapsed = h('span', { className: 'num' });
  const result = h('div', { className: 'result', role: 'status' });
  const errors = errorBox();
  const access = accessNotice();
  const keepNote = h(
    'p',
    { className: 'notice' },
    'Keep the board plugged in and the application open until the update has finished.',
  );
  // The button goes with the panel: the keyboard user continues in the form.
  const again = h('button', { type: 'button', onclick: () => options.onAnother() }, 'Start another update');
  // Where the board is after the update, and what brings it back.
  const whereText = h('p', { className: 'where-text' });
  const restartButton = h('button', { type: 'button', onclick: () => void firmware.restartNormally() }, 'Restart normally');
  const updateAgainButton = h('button', { type: 'button', onclick: () => options.onUpdateAgain() }, 'Update again');
  const whereActions = h('div', { className: 'where-actions' }, restartButton, updateAgainButton);
  const recoveryErrors = errorBox();
  const whereBox = h('div', { className: 'board-where', role: 'status', hidden: true }, whereText, whereActions, recoveryErrors.element);
  const progressRow = h('div', { className: 'progress-row' }, bar, percentText);
  const element = h(
    'div',
    { className: 'card progress-panel', hidden: true, tabindex: '-1' },
    title,
    facts,
    phaseNote,
    progressRow,
    transfer,
    h('p', { className: 'muted' }, 'Elapsed ', elapsed),
    stageList,
    keepNote,
    result,
    access.element,
    errors.element,
    whereBox,
    h('div', { className: 'actions' }, again),
  );

  let source = '';
  let sourceSize: number | null = null;
  let installedAs: string | null = null;
  let timer: number | undefined;

  void options.bundleType.then((type) => {
    installedAs = type;
    showAccess(firmware.state.get());
  });

  // The update could not open the board (in either of its modes) for lack of permission.
  function showAccess(state: FlashState): void {
    access.set(accessFixFor([state.phase === 'failed' ? state.error : null, state.recovery?.error], installedAs));
  }

  function render(state: FlashState): void {
    const active = state.phase !== 'idle';
    element.hidden = !active;
    if (!active) {
      // Nothing of the last run stays behind the form.
      setText(title, '');
      stopTimer();
      return;
    }
    const own = !state.adopted;
    setText(
      title,
      state.phase === 'running'
        ? own && firmware.target
          ? `Updating ${firmware.target}`
          : 'Updating firmware'
        : state.phase === 'succeeded'
          ? 'Firmware updated'
          : 'Firmware update failed',
    );
    setText(
      facts,
      [state.phase !== 'running' || !own ? firmware.target : null, own && source ? `Firmware from ${source}` : null]
        .filter(Boolean)
        .join(' \u00b7 '),
    );
    facts.hidden = facts.textContent === '';
    replaceChildren(
      stageList,
      ...state.stages.map((stage) =>
        h(
          'li',
          { className: `stage ${stage.status}` },
          h('span', { className: 'mark', 'aria-hidden': 'true' }, STAGE_MARKS[stage.status]),
          h('span', {}, stage.text),
          h('span', { className: 'sr-only' }, ` (${STAGE_WORDS[stage.status]})`),
        ),
      ),
    );
    const anyStage = state.stages.some((s) => s.status !== 'pending');
    setText(
      phaseNote,
      state.phase === 'running' && !anyStage
        ? 'Downloading and checking the firmware file\u2026 The board is not touched yet.'
        : '',
    );
    phaseNote.hidden = phaseNote.textContent === '';
    // An indeterminate bar only while something is under way.
    progressRow.hidden = state.phase !== 'running' && state.percent === null;
    if (state.percent === null) {
      bar.removeAttribute('value');
      setText(percentText, '');
    } else {
      bar.value = state.percent;
      setText(percentText, `${state.percent} %`);
    }
    renderTransfer();
    keepNote.hidden = state.phase !== 'running';
    setText(
      result,
      state.phase === 'succeeded' && state.result === null
        ? 'The new firmware is on the board. It restarts and is reconnected automatically.'
        : '',
    );
    errors.set(state.phase === 'failed' ? state.error : null, state.hint);
    renderWhere(state);
    showAccess(state);
    again.hidden = state.phase === 'running' || state.awaitingReply;
    updateElapsed();
    if (state.phase === 'running') startTimer();
    else stopTimer();
  }

  // Where the update left the board, from its result; then what "Restart normally" did.
  function renderWhere(state: FlashState): void {
    const where = state.phase !== 'running' && state.result ? boardWhere(state.result, flashChanged(state)) : null;
    whereBox.hidden = where === null;
    if (where === null) {
      recoveryErrors.set(null);
      return;
    }
    const recovery = state.recovery;
    whereBox.dataset['tone'] = recovery?.phase === 'back' ? 'ok' : where.tone;
    setText(whereText, recovery ? recoveryText(recovery, flashChanged(state)) : where.text);
    const offered = recovery === null || recovery.phase === 'failed' || recovery.phase === 'not-back';
    restartButton.hidden = !offered || !where.actions.includes('restart');
    updateAgainButton.hidden = !offered || !where.actions.includes('again');
    whereActions.hidden = restartButton.hidden && updateAgainButton.hidden;
    const busy = recovery?.phase === 'restarting' || recovery?.phase === 'waiting';
    restartButton.disabled = busy;
    recoveryErrors.set(recovery?.phase === 'failed' ? recovery.error : null, recovery?.hint ?? null);
  }

  // Bytes, rate and time left: of the download until writing starts, then of the writing.
  function renderTransfer(): void {
    const state = firmware.state.get();
    const now = clock();
    const size = sourceSize ?? state.download?.total ?? state.download?.received ?? null;
    // Once the run has ended there is no time left to tell.
    const settled = (figures: TransferFigures | null) =>
      figures && state.phase !== 'running' ? { ...figures, secondsLeft: null } : figures;
    const writing = settled(writeFigures(state, size, now));
    const text = writing
      ? transferText(writing, 'Written')
      : transferText(settled(downloadFigures(state, now)), 'Downloaded');
    setText(transfer, text);
    transfer.hidden = text === '';
  }

  function updateElapsed(): void {
    setText(elapsed, duration(elapsedSeconds(firmware.state.get(), clock())));
    if (firmware.running) renderTransfer();
  }

  function startTimer(): void {
    if (timer === undefined) timer = window.setInterval(updateElapsed, 500);
  }

  function stopTimer(): void {
    window.clearInterval(timer);
    timer = undefined;
  }

  return {
    element,
    started(from, size) {
      source = from;
      sourceSize = size;
    },
    render,
  };
}
