import type { DownloadProgress, FlashProgress, FwUpdateResult } from '../ipc';
import { DOWNLOAD_STAGE, READ_STAGE, UPDATE_STAGES } from '../generated/contract';
import { updateHint } from './hints';

// The stages a firmware update usually reports, in order (config/contract.json). Whatever stage
// text arrives is shown; this list only lets the screen show what is still to come.
export const EXPECTED_STAGES = UPDATE_STAGES;

// The stages before the board is touched, which the page itself knows of.
export { DOWNLOAD_STAGE, READ_STAGE };

export type StageStatus = 'pending' | 'active' | 'done' | 'skipped' | 'failed';

export interface Stage {
  text: string;
  status: StageStatus;
}

export type FlashPhase = 'idle' | 'running' | 'succeeded' | 'failed';

// "Restart normally" for a board an update left in update mode, and whether it came back.
export interface Recovery {
  location: string;
  phase: 'restarting' | 'waiting' | 'back' | 'not-back' | 'failed';
  error: string | null;
  hint: string | null;
}

export interface FlashState {
  phase: FlashPhase;
  stages: Stage[];
  // Share of the image written, 0–100; null before writing starts.
  percent: number | null;
  startedAt: number | null;
  endedAt: number | null;
  error: string | null;
  hint: string | null;
  // The run was not started from this page (it was reloaded while an update ran).
  adopted: boolean;
  // The command resolved before its last events arrived; they still fill in the stage list.
  awaitingDone: boolean;
  // The last event came before the command's reply (the native side waits for the board to come
  // back first): the run is over on screen, but no other may start until the reply is in.
  awaitingReply: boolean;
  // Bytes received of a download, and when the first arrived.
  download: { received: number; total: number | null; startedAt: number } | null;
  // When writing started and how far it was then, for the rate and the time left.
  writeFrom: { at: number; percent: number } | null;
  // The native side's account of the run's end ("fw-update-result"): where the board is.
  result: FwUpdateResult | null;
  recovery: Recovery | null;
}

export function idleFlashState(): FlashState {
  return {
    phase: 'idle',
    stages: freshStages(),
    percent: null,
    startedAt: null,
    endedAt: null,
    error: null,
    hint: null,
    adopted: false,
    awaitingDone: false,
    awaitingReply: false,
    download: null,
    writeFrom: null,
    result: null,
    recovery: null,
  };
}

function freshStages(): Stage[] {
  return EXPECTED_STAGES.map((text) => ({ text, status: 'pending' as StageStatus }));
}

// `source`: the stage the page starts the run with (a download, or reading a local file).
export function startFlash(now: number, source: 'url' | 'file' | null = null): FlashState {
  const state: FlashState = { ...idleFlashState(), phase: 'running', startedAt: now, awaitingReply: true };
  if (source === null) return state;
  const first = source === 'url' ? DOWNLOAD_STAGE : READ_STAGE;
  return { ...state, stages: [{ text: first, status: 'active' }, ...state.stages] };
}

// Folds one "fw-download-progress" event into a running update.
export function applyDownload(state: FlashState, event: DownloadProgress, now: number): FlashState {
  if (state.phase !== 'running' || typeof event?.received !== 'number') return state;
  const total = typeof event.total === 'number' ? event.total : null;
  return {
    ...state,
    download: { received: event.received, total, startedAt: state.download?.startedAt ?? now },
  };
}

export interface TransferFigures {
  bytes: number;
  total: number | null;
  // Bytes per second; null until there is enough to tell.
  rate: number | null;
  secondsLeft: number | null;
}

// The download's bytes and rate.
export function downloadFigures(state: FlashState, now: number): TransferFigures | null {
  const d = state.download;
  if (d === null) return null;
  const seconds = (now - d.startedAt) / 1000;
  const rate = seconds >= 0.2 ? d.received / seconds : null;
  const secondsLeft =
    rate && d.total !== null && rate > 0 ? Math.max(0, (d.total - d.received) / rate) : null;
  return { bytes: d.received, total: d.total, rate, secondsLeft };
}

// The bytes written of an image of `size` bytes, their rate and the time left.
export function writeFigures(state: FlashState, size: number | null, now: number): TransferFigures | null {
  if (state.percent === null || size === null || state.writeFrom === null) return null;
  const bytes = Math.round((size * state.percent) / 100);
  const seconds = (now - state.writeFrom.at) / 1000;
  const done = (size * (state.percent - state.writeFrom.percent)) / 100;
  const rate = seconds >= 0.5 && done > 0 ? done / seconds : null;
  const secondsLeft = rate ? Math.max(0, (size - bytes) / rate) : null;
  return { bytes, total: size, rate, secondsLeft };
}

// Folds one "fw-progress" event into the state. Events that belong to no run are ignored, except
// that progress seen while idle means a run is going on that this page did not start. After a
// run has ended, its late events (a failure's reply can overtake the first stage) change nothing.
export function applyProgress(state: FlashState, event: FlashProgress, now: number): FlashState {
  if (state.phase === 'succeeded' && state.awaitingDone) return applyLateProgress(state, event);
  if (state.phase !== 'running') {
    const beginsRun = state.phase === 'idle' && ('stage' in event || 'percent' in event);
    if (!beginsRun) return state;
    // No reply comes to this page for a run it did not start.
    state = { ...startFlash(now), adopted: true, awaitingReply: false };
  }
  if ('stage' in event) return enterStage(state, event.stage);
  if ('percent' in event) {
    const percent = clampPercent(event.percent);
    const writeFrom = state.writeFrom ?? (percent === null ? null : { at: now, percent });
    return { ...state, percent, writeFrom };
  }
  if ('done' in event && event.done === true) return finish(state, now);
  return state;
}

// The command resolved with null: the update went through. Events and replies travel apart, so
// the last events may still be on their way.
export function flashSucceeded(state: FlashState, now: number): FlashState {
  if (state.phase !== 'running') return replied(state);
  return {
    ...state,
    phase: 'succeeded',
    endedAt: now,
    percent: 100,
    awaitingDone: true,
    awaitingReply: false,
    stages: state.stages.map((s) => (s.status === 'active' ? { ...s, status: 'done' } : s)),
  };
}

function applyLateProgress(state: FlashState, event: FlashProgress): FlashState {
  if ('done' in event) return { ...settleStages(state), awaitingDone: false };
  if (!('stage' in event)) return state;
  const entered = enterStage(state, event.stage);
  return {
    ...entered,
    stages: entered.stages.map((s) => (s.status === 'active' ? { ...s, status: 'done' } : s)),
  };
}

export function flashFailed(state: FlashState, errorText: string, now: number): FlashState {
  if (state.phase !== 'running') return replied(state);
  return {
    ...state,
    phase: 'failed',
    endedAt: now,
    awaitingReply: false,
    error: errorText,
    hint: updateHint(errorText, state.result?.board ?? null),
    stages: state.stages.map((s) => (s.status === 'active' ? { ...s, status: 'failed' } : s)),
  };
}

// Folds "fw-update-result" into the run it ends. It comes just before the command's reply, but
// may arrive after it; for a run this page did not start it is the only news of a failure.
// A run that already has its result, and an idle page, take nothing.
export function applyResult(state: FlashState, result: FwUpdateResult, now: number): FlashState {
  if (state.phase === 'idle' || state.result !== null || typeof result?.ok !== 'boolean') return state;
  const withResult = { ...state, result };
  if (state.phase === 'running') {
    return result.ok ? flashSucceeded(withResult, now) : flashFailed(withResult, result.error ?? 'the update failed', now);
  }
  if (state.phase === 'failed' && state.error !== null) {
    return { ...withResult, hint: updateHint(state.error, result.board) };
  }
  return withResult;
}

export function elapsedSeconds(state: FlashState, now: number): number {
  if (state.startedAt === null) return 0;
  return Math.max(0, ((state.endedAt ?? now) - state.startedAt) / 1000);
}

// The reply of a run that its events had already ended.
function replied(state: FlashState): FlashState {
  return state.awaitingReply ? { ...state, awaitingReply: false } : state;
}

function clampPercent(value: number): number | null {
  if (!Number.isFinite(value)) return null;
  return Math.min(100, Math.max(0, Math.floor(value)));
}

function enterStage(state: FlashState, text: string): FlashState {
  const stages = state.stages.map((s) => ({ ...s }));
  let index = stages.findIndex((s) => s.text === text && s.status === 'pending');
  const active = stages.findIndex((s) => s.status === 'active');
  if (index === -1) {
    // A stage this screen did not expect: show it after the one that was running.
    index = active === -1 ? lastSettled(stages) + 1 : active + 1;
    stages.splice(index, 0, { text, status: 'pending' });
  }
  for (let i = 0; i < index; i++) {
    const stage = stages[i]!;
    if (stage.status === 'active') stage.status = 'done';
    else if (stage.status === 'pending') stage.status = 'skipped';
  }
  stages[index]!.status = 'active';
  return { ...state, stages };
}

function lastSettled(stages: Stage[]): number {
  for (let i = stages.length - 1; i >= 0; i--) {
    if (stages[i]!.status !== 'pending') return i;
  }
  return -1;
}

function finish(state: FlashState, now: number): FlashState {
  return settleStages({ ...state, phase: 'succeeded', endedAt: now, percent: 100 });
}

function settleStages(state: FlashState): FlashState {
  return {
    ...state,
    stages: state.stages.map((s) => {
      if (s.status === 'active') return { ...s, status: 'done' };
      if (s.status === 'pending') return { ...s, status: 'skipped' };
      return s;
    }),
  };
}

// The host the firmware comes from, for the confirmation.
export function sourceHost(url: string): string {
  try {
    return new URL(url.trim()).host || url.trim();
  } catch {
    return url.trim();
  }
}

export interface UpdateForm {
  source: 'url' | 'file';
  url: string;
  // The chosen file's SHA-256 (lower-case hex), or null while none is chosen.
  fileSha256: string | null;
  encrypted: boolean;
  nonce: string;
  sha256: string;
}

export type UpdateFormErrors = Partial<Record<'url' | 'file' | 'nonce' | 'sha256', string>>;

const HEX64 = /^[0-9a-f]{64}$/i;

// The checks before the confirmation. The checksum is what tells a complete, right image from a
// damaged or wrong one: it is required for a download; for a local file the page computes it,
// and a checksum typed in must then match it. An encrypted image is checked against the
// checksum of its decrypted content, so it needs the checksum as well as the nonce.
export function validateUpdateForm(form: UpdateForm): UpdateFormErrors {
  const errors: UpdateFormErrors = {};
  if (form.source === 'url') {
    const url = form.url.trim();
    if (url === '') errors.url = 'Enter the address of the firmware file.';
    else if (!/^https?:\/\/[^\s/]+/i.test(url))
      errors.url = 'The address must start with http:// or https://.';
  } else if (form.fileSha256 === null) {
    errors.file = 'Choose the firmware file, or drop it here.';
  }
  if (form.encrypted && !/^[0-9a-f]{24}$/i.test(form.nonce.trim()))
    errors.nonce = 'The nonce is 24 hexadecimal digits.';
  const sha = form.sha256.trim();
  if (sha === '') {
    if (form.encrypted || form.source === 'url')
      errors.sha256 = form.encrypted
        ? 'Enter the SHA-256 checksum of the decrypted firmware, 64 hexadecimal digits.'
        : 'Enter the SHA-256 checksum published with the firmware, 64 hexadecimal digits: without it a damaged or wrong download could be written.';
  } else if (!HEX64.test(sha)) {
    errors.sha256 = 'The SHA-256 checksum is 64 hexadecimal digits.';
  } else if (form.source === 'file' && !form.encrypted && form.fileSha256 !== null && sha.toLowerCase() !== form.fileSha256) {
    errors.sha256 = 'This checksum does not match the chosen file: it is not the file you expected.';
  }
  return errors;
}

// The checksum sent with the update: the one typed in, else (a local unencrypted file) the file's.
export function checksumToSend(form: UpdateForm): string {
  const sha = form.sha256.trim().toLowerCase();
  if (sha !== '' || form.encrypted || form.source === 'url') return sha;
  return form.fileSha256 ?? '';
}

// A file path from a drop's text/uri-list (file:// URLs only); null when there is none.
export function pathFromUriList(list: string): string | null {
  const first = list
    .split(/\r?\n/)
    .map((line) => line.trim())
    .find((line) => line !== '' && !line.startsWith('#'));
  if (!first || !/^file:\/\//i.test(first)) return null;
  try {
    const url = new URL(first);
    if (url.host !== '' && url.host !== 'localhost') return null;
    return decodeURIComponent(url.pathname);
  } catch {
    return null;
  }
}
