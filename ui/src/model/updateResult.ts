import type { FwUpdateResult } from '../ipc';
import { EXPECTED_STAGES, type FlashState, type Recovery } from './flash';

const ERASING = EXPECTED_STAGES[3];
const WRITING = EXPECTED_STAGES[4];

// Whether the run got as far as erasing: from then on the flash no longer holds what it held.
export function flashChanged(state: FlashState): boolean {
  return state.stages.some((s) => (s.text === ERASING || s.text === WRITING) && s.status !== 'pending' && s.status !== 'skipped');
}

export type WhereAction = 'restart' | 'again';

// Where the board is after an update, in words, with what the user can do about it.
export interface BoardWhere {
  text: string;
  actions: WhereAction[];
  // 'ok': the board is where it should be; 'warn': it needs the user.
  tone: 'ok' | 'warn';
}

const at = (result: FwUpdateResult) => (result.device ? `USB ${result.device}` : 'its USB location');

const NOT_FOUND_ADVICE =
  'Check the cable, then unplug the board and plug it in again. The Device screen lists it once it is back, running or in update mode.';

// `changed`: the run got as far as erasing the flash. Null when there is nothing to add to the
// hint (a failure before the board was touched says so itself).
export function boardWhere(result: FwUpdateResult, changed: boolean): BoardWhere | null {
  return result.ok ? afterSuccess(result) : afterFailure(result, changed);
}

function afterSuccess(r: FwUpdateResult): BoardWhere {
  switch (r.board) {
    case 'running': {
      const was = r.version_before && r.version_before !== r.version_after ? ` (before: ${r.version_before})` : '';
      return {
        text: r.version_after
          ? `Board back: firmware ${r.version_after}${was}`
          : `Board back at ${at(r)}; it did not say which firmware it runs.`,
        actions: [],
        tone: 'ok',
      };
    }
    case 'update-mode':
      return {
        text: `The new firmware was written, but the board did not come back: it is in update mode at ${at(r)}. \u201cRestart normally\u201d starts it, or update it again.`,
        actions: ['restart', 'again'],
        tone: 'warn',
      };
    case 'gone':
      return {
        text: `The new firmware was written, but the board did not come back: nothing is attached at ${at(r)}. ${NOT_FOUND_ADVICE}`,
        actions: [],
        tone: 'warn',
      };
    default:
      return {
        text: 'The new firmware was written. Whether the board came back could not be told (its USB location is not known); the Device screen lists the boards attached.',
        actions: [],
        tone: 'warn',
      };
  }
}

function afterFailure(r: FwUpdateResult, changed: boolean): BoardWhere | null {
  switch (r.board) {
    case 'untouched':
      return null;
    case 'running':
      return {
        text: changed
          ? `The board is running again at ${at(r)}.`
          : `The board is running its firmware at ${at(r)}${r.version_before ? ` (${r.version_before})` : ''}: nothing was changed.`,
        actions: [],
        tone: 'ok',
      };
    case 'update-mode':
      return {
        text: changed
          ? `The board is in update mode at ${at(r)}. Its flash was partly erased or written, so it will not start properly until an update succeeds: choose \u201cUpdate again\u201d.`
          : `The board is in update mode at ${at(r)}; its firmware was not changed. \u201cRestart normally\u201d starts it again, or choose \u201cUpdate again\u201d.`,
        actions: ['restart', 'again'],
        tone: 'warn',
      };
    case 'gone':
      return { text: `The board is not found at ${at(r)} any more. ${NOT_FOUND_ADVICE}`, actions: [], tone: 'warn' };
    default:
      return {
        text: 'Where the board is now could not be told (its USB location is not known). The Device screen lists the boards attached.',
        actions: [],
        tone: 'warn',
      };
  }
}

// The record's words for where the update left the board.
export function outcomeNotes(r: FwUpdateResult): string[] {
  const notes: string[] = [];
  const where = r.device ? `USB ${r.device}` : 'unknown location';
  if (r.ok && r.board === 'running') {
    notes.push(r.version_after ? `board back: firmware ${r.version_after}` : `board back at ${where}`);
  } else if (r.ok) {
    notes.push(
      r.board === 'update-mode'
        ? `board did not come back: in update mode at ${where}`
        : r.board === 'gone'
          ? `board did not come back: nothing at ${where}`
          : 'whether the board came back is not known',
    );
  } else {
    const words: Record<FwUpdateResult['board'], string> = {
      untouched: 'board not touched',
      running: `board running at ${where}`,
      'update-mode': `board left in update mode at ${where}`,
      gone: `board not found at ${where}`,
      unknown: 'where the board is is not known',
    };
    notes.push(words[r.board]);
  }
  if (r.version_before) notes.push(`firmware before: ${r.version_before}`);
  // The image was had and the update went on, but the target's flash size was not known.
  if ((r.ok || r.board !== 'untouched') && r.image_size !== null && r.flash_capacity === null) notes.push('size not checked: the board\u2019s flash size is unknown');
  return notes;
}

// What "Restart normally" has done so far, in words. `changed`: the update had erased or
// written the flash, so the firmware that starts may be incomplete.
export function recoveryText(recovery: Recovery, changed: boolean): string {
  const where = `USB ${recovery.location}`;
  switch (recovery.phase) {
    case 'restarting':
      return `Restarting the board at ${where}\u2026`;
    case 'waiting':
      return `Restart sent. Waiting for the board to come back at ${where}\u2026`;
    case 'back':
      return changed
        ? `The board is running again at ${where}. Its flash was partly written: if it does not work properly, update it again.`
        : `The board is running again at ${where}.`;
    case 'not-back':
      return `The restart was sent, but no running board has shown up at ${where} yet. The Device screen lists it once it is back.`;
    case 'failed':
      return `The board at ${where} could not be restarted.`;
  }
}
