// The firmware updates made since the app started: when, which board, from where, which image
// and how it ended. Kept in memory only.

import type { FwUpdateResult } from '../ipc';
import { outcomeNotes } from './updateResult';

export interface UpdateRecord {
  time: number; // when it started, ms since the epoch
  board: string;
  source: string;
  sha256: string | null;
  result: string; // "updated", or the failure's text
  // What the native side reported at the end: where the board is, its versions.
  outcome?: FwUpdateResult | null;
}

// One line per update, oldest first, tab-free so that it pastes anywhere.
export function updateLogText(records: readonly UpdateRecord[]): string {
  return records
    .map((r) =>
      [
        new Date(r.time).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC'),
        r.board,
        r.source,
        `SHA-256 ${r.sha256 && r.sha256.trim() !== '' ? r.sha256.trim().toLowerCase() : 'not given'}`,
        r.result,
        ...(r.outcome ? outcomeNotes(r.outcome) : []),
      ].join(' \u00b7 '),
    )
    .join('\n');
}
