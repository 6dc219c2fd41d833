import type { FlashProgress } from '../ipc';
import { firmwareHint } from './hints';

// The stages a firmware update usually reports, in order. Whatever stage text arrives is shown;
// this list only lets the screen show what is still to come.
export const EXPECTED_STAGES = [
  'Entering UBOOT\u2026',
  'Preparing loader\u2026',
  'Starting loader\u2026',
  'Erasing\u2026',
  'Writing\u2026',
  'Resetting\u2026',
] as const;

export type StageStatus = 'pending' | 'active' | 'done' | 'skipped' | 'failed';

export interface Stage {
  text: string;
  status: StageStatus;
}

export type FlashPhase = 'idle' | 'running' | 'succeeded' | 'failed';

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
  };
}

function freshStages(): Stage[] {
  return EXPECTED_STAGES.map((text) => ({ text, status: 'pending' as StageStatus }));
}

export function startFlash(now: number): FlashState {
  return { ...idleFlashState(), phase: 'running', startedAt: now };
}

// Folds one "fw-progress" event into the state. Events that belong to no run are ignored, except
// that progress seen while idle means a run is going on that this page did not start. After a
// run has ended, its late events (a failure's reply can overtake the first stage) change nothing.
export function applyProgress(state: FlashState, event: FlashProgress, now: number): FlashState {
  if (state.phase === 'succeeded' && state.awaitingDone) return applyLateProgress(state, event);
  if (state.phase !== 'running') {
    const beginsRun = state.phase === 'idle' && ('stage' in event || 'percent' in event);
    if (!beginsRun) return state;
    state = { ...startFlash(now), adopted: true };
  }
  if ('stage' in event) return enterStage(state, event.stage);
  if ('percent' in event) return { ...state, percent: clampPercent(event.percent) };
  if ('done' in event && event.done === true) return finish(state, now);
  return state;
}

// The command resolved with null: the update went through. Events and replies travel apart, so
// the last events may still be on their way.
export function flashSucceeded(state: FlashState, now: number): FlashState {
  if (state.phase !== 'running') return state;
  return {
    ...state,
    phase: 'succeeded',
    endedAt: now,
    percent: 100,
    awaitingDone: true,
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
  if (state.phase !== 'running') return state;
  return {
    ...state,
    phase: 'failed',
    endedAt: now,
    error: errorText,
    hint: firmwareHint(errorText),
    stages: state.stages.map((s) => (s.status === 'active' ? { ...s, status: 'failed' } : s)),
  };
}

export function elapsedSeconds(state: FlashState, now: number): number {
  if (state.startedAt === null) return 0;
  return Math.max(0, ((state.endedAt ?? now) - state.startedAt) / 1000);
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

export interface FirmwareForm {
  url: string;
  nonce: string;
  sha256: string;
}

export type FormErrors = Partial<Record<keyof FirmwareForm, string>>;

// Catches what the native side would refuse only after a whole download.
export function validateFirmwareForm(form: FirmwareForm): FormErrors {
  const errors: FormErrors = {};
  const url = form.url.trim();
  if (url === '') errors.url = 'Enter the address of the firmware file.';
  else if (!/^https?:\/\/[^\s/]+/i.test(url))
    errors.url = 'The address must start with http:// or https://.';
  const nonce = form.nonce.trim();
  if (nonce !== '' && !/^[0-9a-f]{24}$/i.test(nonce))
    errors.nonce = 'The nonce is 24 hexadecimal digits; leave it empty for an unencrypted file.';
  if (nonce !== '' && !/^[0-9a-f]{64}$/i.test(form.sha256.trim()))
    errors.sha256 = 'The SHA-256 checksum is 64 hexadecimal digits.';
  return errors;
}

// The host the firmware comes from, for the confirmation.
export function sourceHost(url: string): string {
  try {
    return new URL(url.trim()).host || url.trim();
  } catch {
    return url.trim();
  }
}
