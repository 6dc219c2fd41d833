import { describe, expect, it } from 'vitest';
import type { FlashProgress } from '../src/ipc';
import {
  applyProgress,
  elapsedSeconds,
  flashFailed,
  flashSucceeded,
  idleFlashState,
  sourceHost,
  startFlash,
  type FlashState,
} from '../src/model/flash';

const E = '\u2026';

function run(events: FlashProgress[], from: FlashState = startFlash(0)): FlashState {
  return events.reduce((state, event, i) => applyProgress(state, event, i + 1), from);
}

const statuses = (state: FlashState) => state.stages.map((s) => `${s.text}=${s.status}`);

describe('firmware progress', () => {
  it('follows a run with the loader stage to done', () => {
    const state = run([
      { stage: `Entering UBOOT${E}` },
      { stage: `Preparing loader${E}` },
      { stage: `Starting loader${E}` },
      { stage: `Erasing${E}` },
      { stage: `Writing${E}` },
      { percent: 51 },
      { percent: 100 },
      { stage: `Resetting${E}` },
      { done: true },
    ]);
    expect(state.phase).toBe('succeeded');
    expect(state.percent).toBe(100);
    expect(state.stages.every((s) => s.status === 'done')).toBe(true);
  });

  it('shows the current stage and the write percentage while running', () => {
    const state = run([
      { stage: `Entering UBOOT${E}` },
      { stage: `Preparing loader${E}` },
      { stage: `Erasing${E}` },
      { stage: `Writing${E}` },
      { percent: 37 },
    ]);
    expect(state.phase).toBe('running');
    expect(state.percent).toBe(37);
    expect(statuses(state)).toEqual([
      `Entering UBOOT${E}=done`,
      `Preparing loader${E}=done`,
      `Starting loader${E}=skipped`,
      `Erasing${E}=done`,
      `Writing${E}=active`,
      `Resetting${E}=pending`,
    ]);
  });

  it('shows a stage text it did not expect where it came', () => {
    const state = run([{ stage: `Entering UBOOT${E}` }, { stage: `Verifying${E}` }]);
    expect(statuses(state).slice(0, 3)).toEqual([
      `Entering UBOOT${E}=done`,
      `Verifying${E}=active`,
      `Preparing loader${E}=pending`,
    ]);
  });

  it.each([
    [{ percent: 250 }, 100],
    [{ percent: -3 }, 0],
    [{ percent: 12.9 }, 12],
  ])('keeps percent %j within 0–100', (event, expected) => {
    expect(run([event]).percent).toBe(expected);
  });

  it('marks the running stage as failed and keeps the exact error text with a hint', () => {
    let state = run([{ stage: `Entering UBOOT${E}` }]);
    const text =
      'timed out waiting for UBOOT device: No JieLi UBOOT device found (expected VID 0x4C4A:0x2542 or JL-Prog dongle)';
    state = flashFailed(state, text, 20_000);
    expect(state.phase).toBe('failed');
    expect(state.error).toBe(text);
    expect(state.hint).toMatch(/update mode/);
    expect(state.stages[0]!.status).toBe('failed');
    expect(elapsedSeconds(state, 99_000)).toBe(20);
  });

  it('fails before any stage when the download fails', () => {
    const state = flashFailed(startFlash(0), 'fetch firmware: error sending request for url (http://x/)', 5);
    expect(state.stages.every((s) => s.status === 'pending')).toBe(true);
    expect(state.hint).toMatch(/^Download failed/);
  });

  it('succeeds when the command resolves before the last events, and fills them in later', () => {
    let state = run([{ stage: `Entering UBOOT${E}` }, { stage: `Preparing loader${E}` }, { stage: `Erasing${E}` }, { stage: `Writing${E}` }]);
    state = flashSucceeded(state, 10);
    expect(state.phase).toBe('succeeded');
    state = applyProgress(state, { stage: `Resetting${E}` }, 11);
    state = applyProgress(state, { done: true }, 12);
    expect(state.phase).toBe('succeeded');
    expect(state.endedAt).toBe(10);
    expect(state.stages.at(-1)!.status).toBe('done');
    expect(state.stages.some((s) => s.status === 'active' || s.status === 'pending')).toBe(false);
  });

  it('ignores a done event after the run was settled', () => {
    const state = run([{ stage: `Resetting${E}` }, { done: true }]);
    // The reply is in now; nothing else changes.
    expect(applyProgress(flashSucceeded(state, 50), { done: true }, 60)).toEqual({ ...state, awaitingReply: false });
  });

  it('takes up a run it did not start (the page was reloaded during an update)', () => {
    const state = applyProgress(idleFlashState(), { percent: 40 }, 7);
    expect(state).toMatchObject({ phase: 'running', adopted: true, percent: 40, startedAt: 7 });
  });

  it('keeps a failure when the run\u2019s own events arrive after its rejection', () => {
    const failed = flashFailed(startFlash(0), 'usb enumerate: Input/Output Error', 1);
    for (const late of [{ stage: `Entering UBOOT${E}` }, { percent: 10 }, { done: true as const }]) {
      expect(applyProgress(failed, late, 2)).toBe(failed);
    }
  });
});

it.each([
  ['https://fw.example.com:8443/a.bin', 'fw.example.com:8443'],
  ['not a url', 'not a url'],
])('sourceHost(%s) = %s', (url, host) => {
  expect(sourceHost(url)).toBe(host);
});
