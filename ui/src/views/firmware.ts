import { confirmDialog, copyText, flash, h, replaceChildren, setText } from '../dom';
import { errorMessage, type ChosenFile, type VeltraClient } from '../ipc';
import {
  checksumToSend,
  downloadFigures,
  elapsedSeconds,
  pathFromUriList,
  sourceHost,
  validateUpdateForm,
  writeFigures,
  type FlashState,
  type StageStatus,
  type TransferFigures,
  type UpdateForm,
} from '../model/flash';
import { accessFixFor } from '../model/access';
import type { DeviceController, DeviceState } from '../model/device';
import type { FirmwareController } from '../model/firmware';
import { bytes, duration } from '../model/format';
import { updateLogText } from '../model/updateLog';
import { boardWhere, flashChanged, recoveryText } from '../model/updateResult';
import { boardName, confirmationBoard, targetOptions, type TargetOption } from '../model/updateTarget';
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

function transferText(figures: TransferFigures | null, verb: string): string {
  if (figures === null) return '';
  const amount = figures.total === null ? bytes(figures.bytes) : `${bytes(figures.bytes)} of ${bytes(figures.total)}`;
  const rate = figures.rate === null ? '' : ` \u00b7 ${bytes(Math.round(figures.rate))}/s`;
  const left = figures.secondsLeft === null ? '' : ` \u00b7 ${duration(Math.ceil(figures.secondsLeft))} left`;
  return `${verb} ${amount}${rate}${left}`;
}

export interface FirmwareScreenOptions {
  clock?: () => number;
  bundleType?: Promise<string | null>;
  // Whether this build can decrypt encrypted images (the core facility's firmware_key).
  firmwareKey?: Promise<boolean>;
  device?: DeviceController;
  client?: VeltraClient;
}

// `bundleType` (the core facility's) picks the command shown for a permission problem.
export function firmwareScreen(
  firmware: FirmwareController,
  clockOrOptions: (() => number) | FirmwareScreenOptions = {},
  bundleTypeArg?: Promise<string | null>,
): Screen {
  const options: FirmwareScreenOptions =
    typeof clockOrOptions === 'function' ? { clock: clockOrOptions } : clockOrOptions;
  const clock = options.clock ?? (() => Date.now());
  const bundleType = options.bundleType ?? bundleTypeArg ?? Promise.resolve(null);
  const device = options.device ?? null;
  const client = options.client ?? null;

  const target = h('select', { id: 'fw-target' });
  const sourceUrl = h('input', { type: 'radio', name: 'fw-source', value: 'url', checked: true, id: 'fw-source-url' });
  const sourceFile = h('input', { type: 'radio', name: 'fw-source', value: 'file', id: 'fw-source-file' });
  const url = h('input', { type: 'url', autocomplete: 'off', spellcheck: 'false', required: true });
  const nonce = h('input', { type: 'text', className: 'mono', autocomplete: 'off', spellcheck: 'false' });
  const sha256 = h('input', { type: 'text', className: 'mono', autocomplete: 'off', spellcheck: 'false' });
  const encrypted = h('input', { type: 'checkbox', id: 'fw-encrypted' });
  // The token is read once when the update starts and then cleared; it is never put anywhere else.
  const token = h('input', { type: 'password', autocomplete: 'off', spellcheck: 'false' });
  const fields = {
    url: field('fw-url', 'Firmware URL', url, 'http:// or https:// address of the firmware file.'),
    nonce: field('fw-nonce', 'Nonce', nonce, '24 hexadecimal digits, published with the encrypted file.'),
    sha256: field('fw-sha256', 'SHA-256', sha256, 'Published with the firmware. It proves that the file is complete and the right one.'),
    token: field('fw-token', 'Access token (optional)', token, 'Sent to the download server only. Not shown again and not stored.'),
  };
  const keyNote = h('p', { className: 'field-help', id: 'fw-encrypted-note' });
  const chooseButton = h('button', { type: 'button', onclick: () => void chooseFile() }, 'Choose file\u2026');
  const fileInfo = h('div', { className: 'file-info', 'aria-live': 'polite' });
  const fileError = h('span', { className: 'field-error', id: 'fw-file-error' });
  const fileBox = h(
    'div',
    { className: 'field drop-zone', hidden: true },
    h('span', { className: 'label' }, 'Firmware file'),
    h('div', { className: 'actions left' }, chooseButton, h('span', { className: 'muted' }, 'or drop the file here')),
    fileInfo,
    fileError,
  );
  const startButton = h('button', { type: 'submit', className: 'primary' }, 'Update firmware\u2026');
  const form = h(
    'form',
    { className: 'card firmware-form', novalidate: true, autocomplete: 'off', onsubmit: onSubmit },
    h('div', { className: 'field' }, h('label', { for: 'fw-target' }, 'Board'), target,
      h('span', { className: 'field-help' }, 'Only this board is updated; other boards are not touched.')),
    h(
      'fieldset',
      { className: 'source-choice' },
      h('legend', {}, 'Firmware from'),
      h('label', { for: 'fw-source-url' }, sourceUrl, ' a download'),
      h('label', { for: 'fw-source-file' }, sourceFile, ' a file on this computer'),
    ),
    fields.url.element,
    fileBox,
    h('div', { className: 'field checkbox' }, h('label', { for: 'fw-encrypted' }, encrypted, ' Encrypted image'), keyNote),
    fields.nonce.element,
    fields.sha256.element,
    fields.token.element,
    h('div', { className: 'actions' }, startButton),
  );

  const progressTitle = h('h2', {});
  const progressFacts = h('p', { className: 'muted progress-facts' });
  const phaseNote = h('p', { className: 'muted' });
  const stageList = h('ol', { className: 'stages' });
  const bar = h('progress', { max: '100', 'aria-label': 'Written' });
  const percentText = h('span', { className: 'num percent' });
  const transfer = h('p', { className: 'num transfer' });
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
        (sourceFile.checked ? chooseButton : url).focus();
      },
    },
    'Start another update',
  );
  // Where the board is after the update, and what brings it back.
  const whereText = h('p', { className: 'where-text' });
  const restartButton = h('button', { type: 'button', onclick: () => void firmware.restartNormally() }, 'Restart normally');
  const updateAgainButton = h('button', { type: 'button', onclick: () => updateAgain() }, 'Update again');
  const whereActions = h('div', { className: 'where-actions' }, restartButton, updateAgainButton);
  const recoveryErrors = errorBox();
  const whereBox = h('div', { className: 'board-where', role: 'status', hidden: true }, whereText, whereActions, recoveryErrors.element);
  const progressRow = h('div', { className: 'progress-row' }, bar, percentText);
  const progressPanel = h(
    'div',
    { className: 'card progress-panel', hidden: true, tabindex: '-1' },
    progressTitle,
    progressFacts,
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

  const logList = h('ol', { className: 'update-log' });
  const logFeedback = h('span', { className: 'feedback', 'aria-live': 'polite' });
  const copyLog = h('button', { type: 'button', onclick: () => void copyRecords() }, 'Copy');
  const logSection = h(
    'section',
    { className: 'update-log-section', hidden: true, 'aria-labelledby': 'fw-log-title' },
    h('div', { className: 'screen-head' }, h('h2', { id: 'fw-log-title' }, 'Updates since the app started'), h('div', { className: 'actions' }, copyLog, logFeedback)),
    logList,
  );

  const element = h(
    'section',
    { className: 'screen firmware-screen', 'aria-labelledby': 'firmware-title' },
    h('h1', { id: 'firmware-title' }, 'Firmware update'),
    h(
      'p',
      { className: 'muted lead' },
      'Downloads a firmware file or reads one from this computer, checks it and writes it to the board over USB.',
    ),
    form,
    progressPanel,
    logSection,
  );

  let source = '';
  let sourceSize: number | null = null;
  let chosen: ChosenFile | null = null;
  let timer: number | undefined;
  let keyAvailable = true;
  let lastConnected = '';
  // The phase last drawn.
  let shownPhase: FlashState['phase'] | null = null;

  firmware.state.subscribe(render);
  firmware.records.subscribe(({ list }) => {
    logSection.hidden = list.length === 0;
    replaceChildren(logList, ...updateLogText(list).split('\n').filter(Boolean).map((line) => h('li', { className: 'mono' }, line)));
  });
  // One memory of the boards seen: the board list's, which the update's result adds to.
  if (device) firmware.names = device.names;
  device?.state.subscribe(renderTargets);
  firmware.boardsChanged = () => void device?.refresh();
  // The menu's "Update Firmware…" starts a new update.
  client?.listen('menu-update-firmware', () => openForm(null));
  void bundleType.then((type) => {
    installedAs = type;
    showAccess(firmware.state.get());
  });
  void (options.firmwareKey ?? Promise.resolve(true)).then((has) => {
    keyAvailable = has;
    showSourceFields();
  });
  for (const input of [sourceUrl, sourceFile, encrypted]) input.addEventListener('change', showSourceFields);
  showSourceFields();

  form.addEventListener('dragover', (event) => {
    if (!sourceFile.checked && !event.dataTransfer?.types.includes('Files')) return;
    event.preventDefault();
    form.classList.add('dragging');
  });
  form.addEventListener('dragleave', () => form.classList.remove('dragging'));
  form.addEventListener('drop', (event) => void onDrop(event));

  function showSourceFields(): void {
    const file = sourceFile.checked;
    fields.url.element.hidden = file;
    fields.token.element.hidden = file;
    fileBox.hidden = !file;
    encrypted.disabled = !keyAvailable;
    if (!keyAvailable) encrypted.checked = false;
    setText(
      keyNote,
      keyAvailable
        ? 'Only for an image published encrypted, with a nonce. The checksum is then that of the decrypted firmware.'
        : 'This copy of the application has no firmware key, so it cannot decrypt encrypted images. Use an unencrypted image.',
    );
    fields.nonce.element.hidden = !encrypted.checked;
  }

  function renderTargets(state: DeviceState): void {
    const choices = targetOptions(state, firmware.names, firmware.absentTarget());
    const previous = target.value;
    const connected = state.connection === 'connected' ? (state.board?.location ?? '') : '';
    replaceChildren(
      target,
      ...(choices.length === 0 ? [h('option', { value: '' }, 'The board that is attached')] : []),
      ...choices.map((c) => h('option', { value: c.value }, c.label)),
    );
    // A newly connected board becomes the target; else the choice made stays while it is there.
    const keep =
      connected !== '' && connected !== lastConnected
        ? connected
        : choices.some((c) => c.value === previous)
          ? previous
          : connected || (choices[0]?.value ?? '');
    lastConnected = connected;
    target.value = keep;
  }

  // The board a location in the list stands for, for the confirmation.
  function chosenTarget(): TargetOption | null {
    if (!device) return null;
    return targetOptions(device.state.get(), firmware.names, firmware.absentTarget()).find((c) => c.value === target.value) ?? null;
  }

  // Shows the chosen file before anything is written.
  function showFile(file: ChosenFile | null, problem: string | null = null): void {
    chosen = file;
    setText(fileError, problem ?? '');
    if (file === null) {
      replaceChildren(fileInfo);
      return;
    }
    replaceChildren(
      fileInfo,
      h('div', { className: 'file-name', title: file.path, tabindex: '0' }, file.name),
      h('div', { className: 'muted' }, `${bytes(file.size)} (${file.size.toLocaleString('en')} bytes)`),
      h('div', { className: 'mono sha' }, `SHA-256 ${file.sha256}`),
    );
  }

  async function chooseFile(): Promise<void> {
    if (!client) return;
    try {
      const file = await client.facility('dialog.open_file', { title: 'Choose the firmware file' });
      if (file) showFile(file);
    } catch (error) {
      showFile(chosen, errorMessage(error));
    }
  }

  // A dropped file: its bytes give size and checksum, the drop's file URL gives the path the
  // update reads (it checks the checksum again, so a file changed since is refused).
  async function onDrop(event: DragEvent): Promise<void> {
    form.classList.remove('dragging');
    const file = event.dataTransfer?.files[0];
    if (!file) return;
    event.preventDefault();
    sourceFile.checked = true;
    showSourceFields();
    const path = pathFromUriList(event.dataTransfer?.getData('text/uri-list') ?? '');
    if (path === null) {
      showFile(null, 'The drop did not say where the file is. Choose it with \u201cChoose file\u2026\u201d instead.');
      return;
    }
    try {
      const digest = await crypto.subtle.digest('SHA-256', await file.arrayBuffer());
      const sha = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
      showFile({ path, name: file.name, size: file.size, sha256: sha });
    } catch (error) {
      showFile(null, `The file could not be read: ${errorMessage(error)}`);
    }
  }

  async function copyRecords(): Promise<void> {
    const ok = await copyText(updateLogText(firmware.records.get().list));
    flash(logFeedback, ok ? 'Copied' : 'Copy failed');
  }

  // The update could not open the board (in either of its modes) for lack of permission.
  function showAccess(state: FlashState): void {
    access.set(accessFixFor([state.phase === 'failed' ? state.error : null, state.recovery?.error], installedAs));
  }

  function formValues(): UpdateForm {
    return {
      source: sourceFile.checked ? 'file' : 'url',
      url: url.value,
      fileSha256: chosen?.sha256 ?? null,
      encrypted: encrypted.checked,
      nonce: encrypted.checked ? nonce.value : '',
      sha256: sha256.value,
    };
  }

  async function onSubmit(event: Event): Promise<void> {
    event.preventDefault();
    if (firmware.running) return;
    const values = formValues();
    const problems = validateUpdateForm(values);
    for (const key of ['url', 'nonce', 'sha256'] as const) {
      setText(fields[key].error, problems[key] ?? '');
      if (problems[key]) fields[key].element.querySelector('input')?.setAttribute('aria-invalid', 'true');
      else fields[key].element.querySelector('input')?.removeAttribute('aria-invalid');
    }
    setText(fileError, problems.file ?? '');
    if (problems.url) return url.focus();
    if (problems.file) return chooseButton.focus();
    if (problems.nonce) return nonce.focus();
    if (problems.sha256) return sha256.focus();
    const board = chosenTarget();
    const boardText = confirmationBoard(board);
    const fromFile = values.source === 'file' && chosen !== null;
    const host = fromFile ? chosen!.name : sourceHost(values.url);
    const size = fromFile ? `${bytes(chosen!.size)}` : 'known once downloaded';
    const confirmed = await confirmDialog({
      title: 'Update the board\u2019s firmware?',
      confirmLabel: 'Update firmware',
      danger: true,
      body: [
        h(
          'dl',
          { className: 'confirm-facts' },
          h('dt', {}, 'Board'),
          h('dd', {}, boardText),
          h('dt', {}, fromFile ? 'File' : 'Download from'),
          h('dd', { className: 'file-name' }, host),
          h('dt', {}, 'Size'),
          h('dd', {}, size),
        ),
        h('p', {}, fromFile ? 'The file is checked first.' : 'The firmware file is downloaded and checked first.', ' If that fails, the board is not touched.'),
        h('p', {}, 'Then the board restarts into its update mode, its flash memory is erased and the new firmware is written. Its USB connection drops meanwhile and comes back when the board restarts.'),
        h('p', {}, h('b', {}, 'Do not unplug the board or close the application until the update has finished.'), ' An interrupted update can leave the board unable to start until it is updated again.'),
      ],
    });
    if (!confirmed || firmware.running) return;
    const sha = checksumToSend(values);
    const deviceArg = target.value === '' ? {} : { device: target.value };
    const labels = {
      board: board ? boardName(board.board) : 'attached board',
      identity: board?.board ?? null,
      source: fromFile ? chosen!.path : values.url.trim(),
      sha256: sha === '' ? null : sha,
    };
    source = host;
    sourceSize = fromFile ? chosen!.size : null;
    if (fromFile) {
      void firmware.run({ kind: 'file', request: { path: chosen!.path, nonce: values.nonce.trim(), sha256: sha, ...deviceArg } }, labels);
    } else {
      const tokenText = token.value;
      token.value = '';
      void firmware.run(
        { kind: 'url', request: { url: values.url.trim(), nonce: values.nonce.trim(), sha256: sha, token: tokenText === '' ? null : tokenText, ...deviceArg } },
        labels,
      );
    }
    progressPanel.focus();
  }

  function render(state: FlashState): void {
    // The board being updated, or restarting after it, stays a choice.
    if (state.phase !== shownPhase && device) renderTargets(device.state.get());
    shownPhase = state.phase;
    const active = state.phase !== 'idle';
    form.hidden = active;
    progressPanel.hidden = !active;
    if (!active) {
      // Nothing of the last run stays behind the form.
      setText(progressTitle, '');
      stopTimer();
      return;
    }
    const own = !state.adopted;
    setText(
      progressTitle,
      state.phase === 'running'
        ? own && firmware.target
          ? `Updating ${firmware.target}`
          : 'Updating firmware'
        : state.phase === 'succeeded'
          ? 'Firmware updated'
          : 'Firmware update failed',
    );
    setText(
      progressFacts,
      [state.phase !== 'running' || !own ? firmware.target : null, own && source ? `Firmware from ${source}` : null]
        .filter(Boolean)
        .join(' \u00b7 '),
    );
    progressFacts.hidden = progressFacts.textContent === '';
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

  // Back to the form with the board that was being updated chosen.
  function updateAgain(): void {
    const location = firmware.state.get().result?.device ?? null;
    openForm(location);
    target.focus();
  }

  // A new update starts from the form, never from the last one's result.
  function openForm(location: string | null): void {
    firmware.dismiss();
    if (device) renderTargets(device.state.get());
    if (location !== null && Array.from(target.options).some((o) => o.value === location)) target.value = location;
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
    id: 'firmware',
    title: 'Firmware update',
    element,
    chooseTarget(location: string) {
      openForm(location);
    },
    shown() {
      if (!device) return;
      void device.refresh();
    },
  };
}
