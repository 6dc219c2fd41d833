// Plain-words explanations for the native side's error texts. The exact text is always shown as
// well; a hint only helps to read it.

import {
  APP_UPDATE_RULES,
  DEVICE_RULES,
  type ErrorKind,
  type ErrorRule,
  UPDATE_RULES,
} from '../generated/contract';
import type { BoardWhereabouts } from '../ipc';
import { isPermissionProblem } from './access';

// The rules, their kinds and hints are config/contract.json's, beside the native side's texts.
function matchesRule(rule: ErrorRule, text: string): boolean {
  return (
    (rule.starts.length === 0 || rule.starts.some((start) => text.startsWith(start))) &&
    (rule.exact.length === 0 || rule.exact.includes(text)) &&
    rule.contains.every((part) => text.includes(part)) &&
    (rule.pattern === null || rule.pattern.test(text)) &&
    (!rule.permission || isPermissionProblem(text))
  );
}

export const BOARD_UNTOUCHED = 'The board was not touched.';

// The first rule that recognises the text.
export function errorRule(rules: readonly ErrorRule[], text: string): ErrorRule | null {
  return rules.find((rule) => matchesRule(rule, text)) ?? null;
}

function firstHint(rules: readonly ErrorRule[], text: string): string | null {
  return errorRule(rules, text)?.hint ?? null;
}

// The hint for an update's error text. `board`: where the update's result says the board is
// (null: not known yet). "The board was not touched" is said only when it is true: the result
// says so, or (without one) the text can only come from before the reboot request.
export function updateHint(text: string, board: BoardWhereabouts | null): string | null {
  const rule = errorRule(UPDATE_RULES, text);
  const untouched = board === 'untouched' || (board === null && rule?.untouched === true);
  if (!rule) return untouched ? BOARD_UNTOUCHED : null;
  return untouched ? `${rule.hint} ${BOARD_UNTOUCHED}` : rule.hint;
}

// What kind of failure an update's error text names (config/contract.json's kinds); null for a
// text the table does not know.
export function updateErrorKind(text: string): ErrorKind | null {
  return errorRule(UPDATE_RULES, text)?.kind ?? null;
}

export function firmwareHint(text: string): string | null {
  return updateHint(text, null);
}

export function deviceHint(text: string): string | null {
  return firstHint(DEVICE_RULES, text);
}

export function appUpdateHint(text: string): string | null {
  return firstHint(APP_UPDATE_RULES, text);
}
