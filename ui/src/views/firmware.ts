// The firmware screen: the form (board, source), the confirmation, the progress and its end,
// the record of the updates made. The parts live in views/firmware/.
import './firmware.css';
import { h } from '../dom';
import type { VeltraClient } from '../ipc';
import type { DeviceController } from '../model/device';
import type { FirmwareController } from '../model/firmware';
import { checksumToSend, sourceHost, validateUpdateForm, type FlashState } from '../model/flash';
import { bytes } from '../model/format';
import { boardName, confirmationBoard } from '../model/updateTarget';
import { confirmUpdate } from './firmware/confirmation';
import { progressPanel } from './firmware/progress';
import { updateRecord } from './firmware/record';
import { sourceChoice } from './firmware/source';
import { targetChoice } from './firmware/target';
import type { Screen } from './screen';

export interface FirmwareScreenOptions {
  clock?: () => number;
  // The core facility's bundle type: picks the command shown for a permission problem.
  bundleType?: Promise<string | null>;
  // Whether this build can decrypt encrypted images (the core facility's firmware_key).
  firmwareKey?: Promise<boolean>;
  device?: DeviceController;
  client?: VeltraClient;
}

export function firmwareScreen(firmware: FirmwareController, options: FirmwareScreenOptions = {}): Screen {
  const device = options.device ?? null;
  const client = options.client ?? null;

  const target = targetChoice(firmware, device);
  const source = sourceChoice(client, options.firmwareKey ?? Promise.resolve(true));
  const startButton = h('button', { type: 'submit', className: 'primary' }, 'Update firmware\u2026');
  const form = h(
    'form',
    { className: 'card firmware-form', novalidate: true, autocomplete: 'off', onsubmit: onSubmit },
    target.element,
    ...source.elements,
    h('div', { className: 'actions' }, startButton),
  );
  source.acceptDrops(form);
  const progress = progressPanel(firmware, {
    clock: options.clock ?? (() => Date.now()),
    bundleType: options.bundleType ?? Promise.resolve(null),
    onAnother() {
      firmware.dismiss();
      source.focus();
    },
    onUpdateAgain() {
      // Back to the form with the board that was being updated chosen.
      openForm(firmware.state.get().result?.device ?? null);
      target.select.focus();
    },
  });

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
    progress.element,
    updateRecord(firmware),
  );

  // The phase last drawn.
  let shownPhase: FlashState['phase'] | null = null;

  firmware.state.subscribe((state) => {
    // The board being updated, or restarting after it, stays a choice.
    if (state.phase !== shownPhase) target.render();
    shownPhase = state.phase;
    form.hidden = state.phase !== 'idle';
    progress.render(state);
  });
  firmware.boardsChanged = () => void device?.boardsChanged();
  // The menu's "Update Firmware…" starts a new update.
  client?.listen('menu-update-firmware', () => openForm(null));

  async function onSubmit(event: Event): Promise<void> {
    event.preventDefault();
    if (firmware.running) return;
    const values = source.values();
    if (!source.check(validateUpdateForm(values))) return;
    const board = target.chosen();
    const file = source.chosenFile();
    const from = file ? file.name : sourceHost(values.url);
    const confirmed = await confirmUpdate({
      board: confirmationBoard(board),
      from,
      fromFile: file !== null,
      size: file ? bytes(file.size) : 'known once downloaded',
    });
    if (!confirmed || firmware.running) return;
    const sha = checksumToSend(values);
    const deviceArg = target.select.value === '' ? {} : { device: target.select.value };
    const labels = {
      board: board ? boardName(board.board) : 'attached board',
      identity: board?.board ?? null,
      source: file ? file.path : values.url.trim(),
      sha256: sha === '' ? null : sha,
    };
    progress.started(from, file ? file.size : null);
    const nonce = values.nonce.trim();
    if (file) {
      void firmware.run({ kind: 'file', request: { path: file.path, nonce, sha256: sha, ...deviceArg } }, labels);
    } else {
      const token = source.takeToken();
      void firmware.run({ kind: 'url', request: { url: values.url.trim(), nonce, sha256: sha, token, ...deviceArg } }, labels);
    }
    progress.element.focus();
  }

  // A new update starts from the form, never from the last one's result.
  function openForm(location: string | null): void {
    firmware.dismiss();
    target.render();
    if (location !== null) target.choose(location);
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
