import { confirmDialog, h, replaceChildren, setText } from '../dom';
import {
  elapsedSeconds,
  sourceHost,
  validateFirmwareForm,
  type FirmwareForm,
  type FlashState,
  type StageStatus,
} from '../model/flash';
import { accessFixFor } from '../model/access';
import type { FirmwareController } from '../model/firmware';
import { duration } from '../model/format';
import { accessNotice } from './accessNotice';
import { errorBox } from './errorBox';
import type { Screen } from './screen';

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

function field(
  id: string,
  label: string,
  input: HTMLInputElement,
  help: string,
): { element: HTMLElement; error: HTMLElement } {
  const error = h('span', { className: 'field-error', id: `${id}-error` });
  input.id = id;
  input.setAttribute('aria-describedby', `${id}-help ${id}-error`);
  const element = h(
    'div',
    { className: 'field' },
    h('label', { for: id }, label),
    input,
    h('span', { className: 'field-help', id: `${id}-help` }, help),
    error,
  );
  return { element, error };
}

// `bundleType` (the core facility's) picks the command shown for a permission problem.
export function firmwareScreen(
  firmware: FirmwareController,
  clock: () => number = () => Date.now(),
  bundleType: Promise<string | null> = Promise.resolve(null),
): Screen {
  const url = h('input', { type: 'url', autocomplete: 'off', spellcheck: 'false', required: true });
  const nonce = h('input', { type: 'text', className: 'mono', autocomplete: 'off', spellcheck: 'false' });
  const sha256 = h('input', { type: 'text', className: 'mono', autocomplete: 'off', spellcheck: 'false' });
  // The token is read once when the update starts and then cleared; it is never put anywhere else.
  const token = h('input', { type: 'password', autocomplete: 'off', spellcheck: 'false' });
  const fields = {
    url: field('fw-url', 'Firmware URL', url, 'http:// or https:// address of the firmware file.'),
    nonce: field('fw-nonce', 'Nonce', nonce, '24 hexadecimal digits. Leave empty for an unencrypted file.'),
    sha256: field('fw-sha256', 'SHA-256', sha256, 'Checksum of the decrypted firmware, 64 hexadecimal digits.'),
    token: field('fw-token', 'Access token (optional)', token, 'Sent to the download server only. Not shown again and not stored.'),
  };
  const startButton = h('button', { type: 'submit', className: 'primary' }, 'Update firmware\u2026');
  const form = h(
    'form',
    { className: 'card firmware-form', novalidate: true, autocomplete: 'off', onsubmit: onSubmit },
    fields.url.element,
    h('div', { className: 'field-row' }, fields.nonce.element, fields.sha256.element),
    fields.token.element,
    h('div', { className: 'actions' }, startButton),
  );

  const progressTitle = h('h2', {});
  const phaseNote = h('p', { className: 'muted' });
  const stageList = h('ol', { className: 'stages' });
  const bar = h('progress', { max: '100', 'aria-label': 'Written' });
  const percentText = h('span', { className: 'num percent' });
  const elapsed = h('span', { className: 'num' });
  const result = h('div', { className: 'result', role: 'status' });
  const errors = errorBox();
  const access = accessNotice();
  let installedAs: string | null = null;
  const keepNote = h(
    'p',
    { className: 'notice' },
    'Keep the board plugged in and the application open until the update has finished.',
  );
  const again = h(
    'button',
    {
      type: 'button',
      // The button goes with the panel: the keyboard user continues in the form.
      onclick: () => {
        firmware.dismiss();
        url.focus();
      },
    },
    'Start another update',
  );
  const progressRow = h('div', { className: 'progress-row' }, bar, percentText);
  const progressPanel = h(
    'div',
    { className: 'card progress-panel', hidden: true, tabindex: '-1' },
    progressTitle,
    phaseNote,
    progressRow,
    h('p', { className: 'muted' }, 'Elapsed ', elapsed),
    stageList,
    keepNote,
    result,
    access.element,
    errors.element,
    h('div', { className: 'actions' }, again),
  );

  const element = h(
    'section',
    { className: 'screen firmware-screen', 'aria-labelledby': 'firmware-title' },
    h('h1', { id: 'firmware-title' }, 'Firmware update'),
    h(
      'p',
      { className: 'muted lead' },
      'Downloads a firmware file, checks it and writes it to the board over USB.',
    ),
    form,
    progressPanel,
  );

  let source = '';
  let timer: number | undefined;

  firmware.state.subscribe(render);
  void bundleType.then((type) => {
    installedAs = type;
    showAccess(firmware.state.get());
  });

  // The update could not open the board (in either of its modes) for lack of permission.
  function showAccess(state: FlashState): void {
    access.set(accessFixFor([state.phase === 'failed' ? state.error : null], installedAs));
  }

  function formValues(): FirmwareForm {
    return { url: url.value, nonce: nonce.value, sha256: sha256.value };
  }

  async function onSubmit(event: Event): Promise<void> {
    event.preventDefault();
    if (firmware.running) return;
    const values = formValues();
    const problems = validateFirmwareForm(values);
    for (const key of ['url', 'nonce', 'sha256'] as const) {
      setText(fields[key].error, problems[key] ?? '');
      if (problems[key]) fields[key].element.querySelector('input')?.setAttribute('aria-invalid', 'true');
      else fields[key].element.querySelector('input')?.removeAttribute('aria-invalid');
    }
    const firstBad = (['url', 'nonce', 'sha256'] as const).find((k) => problems[k]);
    if (firstBad) {
      fields[firstBad].element.querySelector('input')?.focus();
      return;
    }
    const host = sourceHost(values.url);
    const encrypted = values.nonce.trim() !== '';
    const confirmed = await confirmDialog({
      title: 'Update the board\u2019s firmware?',
      confirmLabel: 'Update firmware',
      danger: true,
      body: [
        h('p', {}, 'The firmware file is downloaded from ', h('b', {}, host), encrypted ? ' and its integrity is checked.' : '.', ' If that fails, the board is not touched.'),
        h('p', {}, 'Then the board restarts into its update mode, its flash memory is erased and the new firmware is written. Its USB connection drops meanwhile and comes back when the board restarts.'),
        h('p', {}, h('b', {}, 'Do not unplug the board or close the application until the update has finished.'), ' An interrupted update can leave the board unable to start until it is updated again.'),
      ],
    });
    if (!confirmed || firmware.running) return;
    const tokenText = token.value;
    token.value = '';
    source = host;
    void firmware.start({ ...values, token: tokenText === '' ? null : tokenText });
    progressPanel.focus();
  }

  function render(state: FlashState): void {
    const active = state.phase !== 'idle';
    form.hidden = active;
    progressPanel.hidden = !active;
    if (!active) {
      stopTimer();
      return;
    }
    setText(
      progressTitle,
      state.phase === 'running'
        ? source && !state.adopted
          ? `Updating firmware from ${source}`
          : 'Updating firmware'
        : state.phase === 'succeeded'
          ? 'Firmware updated'
          : 'Firmware update failed',
    );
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
    keepNote.hidden = state.phase !== 'running';
    setText(
      result,
      state.phase === 'succeeded'
        ? 'The new firmware is on the board. It restarts and is reconnected automatically.'
        : '',
    );
    errors.set(state.phase === 'failed' ? state.error : null, state.hint);
    showAccess(state);
    again.hidden = state.phase === 'running';
    updateElapsed();
    if (state.phase === 'running') startTimer();
    else stopTimer();
  }

  function updateElapsed(): void {
    setText(elapsed, duration(elapsedSeconds(firmware.state.get(), clock())));
  }

  function startTimer(): void {
    if (timer === undefined) timer = window.setInterval(updateElapsed, 500);
  }

  function stopTimer(): void {
    window.clearInterval(timer);
    timer = undefined;
  }

  return { id: 'firmware', title: 'Firmware update', element };
}
