import {
  errorMessage,
  type BoardsChanged,
  type FirmwareFileRequest,
  type FirmwareUpdateRequest,
  type BoardWhereabouts,
  type FwUpdateResult,
  type VeltraClient,
} from '../ipc';
import {
  applyDownload,
  applyProgress,
  applyResult,
  flashFailed,
  flashSucceeded,
  idleFlashState,
  startFlash,
  type FlashState,
  type Recovery,
} from './flash';
import { isBoardsChanged, untilBoards } from './boards';
import { updateHint } from './hints';
import { Store } from './store';
import type { UpdateRecord } from './updateLog';
import { boardName, BoardNames, type AbsentTarget, type BoardIdentity } from './updateTarget';

// Where an update's image comes from, as the page starts it.
export type FirmwareSource =
  | { kind: 'url'; request: FirmwareUpdateRequest }
  | { kind: 'file'; request: FirmwareFileRequest };

// What the record of the update says about it.
export interface UpdateLabels {
  board: string;
  source: string;
  sha256: string | null;
  // The board as it was chosen, when it was (its name improves once the result names it).
  identity?: BoardIdentity | null;
}

// How long "Restart normally" waits for the board to show up running.
export const RECOVERY_WAIT_MS = 15000;
// How long the last update's board stays a choice while it is listed nowhere.
export const ABSENT_TARGET_MS = 30000;

// Owns the one firmware update the UI lets run at a time. It lives as long as the page, so
// leaving the screen loses nothing.
export class FirmwareController {
  readonly state = new Store<FlashState>(idleFlashState());
  // The updates made since the page started, oldest first.
  readonly records = new Store<{ list: UpdateRecord[] }>({ list: [] });
  // The board the running (or last) update is for, in words.
  target: string | null = null;
  // The USB location and identity of that board; null: the native side chose.
  private targetBoard: BoardIdentity | null = null;
  // What ran at each USB location, to name boards in update mode; the page shares one with the
  // board list, which learns from every listing.
  names = new BoardNames();
  // Told when an update or a restart has moved boards (the lists are worth reading again).
  boardsChanged: () => void = () => {};
  // The record of the running update, once its reply came (its result may follow).
  private openRecord: number | null = null;
  // When the last update ended and where it left the board (without a result: 'running' after
  // a success, the board restarts; null after a failure, not known).
  private lastEnd: { at: number; where: BoardWhereabouts | null } | null = null;
  // The boards the native side reported last ("boards-changed").
  private boards: BoardsChanged | null = null;

  constructor(
    private readonly client: VeltraClient,
    private readonly clock: () => number = () => Date.now(),
    private readonly wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  ) {
    client.listen('fw-progress', (event) => {
      this.state.set(applyProgress(this.state.get(), event, this.clock()));
    });
    client.listen('fw-download-progress', (event) => {
      this.state.set(applyDownload(this.state.get(), event, this.clock()));
    });
    client.listen('fw-update-result', (result) => this.onResult(result));
    client.listen('boards-changed', (boards) => {
      if (isBoardsChanged(boards)) this.boards = boards;
    });
  }

  // True from the start of a run until its reply is in, also while its events already show it
  // ended: a second run meanwhile would take the first one's reply for its own.
  get running(): boolean {
    const state = this.state.get();
    return state.phase === 'running' || state.awaitingReply;
  }

  // A URL update (the older entry point: the request alone).
  async start(request: FirmwareUpdateRequest, labels?: UpdateLabels): Promise<void> {
    await this.run({ kind: 'url', request }, labels);
  }

  async run(source: FirmwareSource, labels?: UpdateLabels): Promise<void> {
    if (this.running) return;
    const started = this.clock();
    this.target = labels?.board ?? null;
    this.targetBoard = labels?.identity ?? null;
    this.openRecord = null;
    this.lastEnd = null;
    this.state.set(startFlash(started, labels ? source.kind : null));
    let result = 'updated';
    try {
      if (source.kind === 'url') await this.client.flashFirmware(source.request);
      else await this.client.flashFirmwareFile(source.request);
      this.state.set(flashSucceeded(this.state.get(), this.clock()));
    } catch (error) {
      result = `failed: ${errorMessage(error)}`;
      this.state.set(flashFailed(this.state.get(), errorMessage(error), this.clock()));
    }
    const ended = this.state.get();
    this.lastEnd = { at: this.clock(), where: ended.result?.board ?? (ended.phase === 'succeeded' ? 'running' : null) };
    if (labels) {
      const outcome = this.state.get().result;
      const board = outcome ? this.nameFrom(outcome, labels.board) : labels.board;
      const record: UpdateRecord = { time: started, board, source: labels.source, sha256: labels.sha256, result, outcome };
      this.records.set({ list: [...this.records.get().list, record] });
      this.openRecord = outcome ? null : this.records.get().list.length - 1;
    }
    this.boardsChanged();
  }

  // Back to the form after a finished run.
  dismiss(): void {
    if (!this.running) this.state.set(idleFlashState());
  }

  // The last update's board while it is listed nowhere: being updated, restarting after the
  // update, or in update mode before the lists show it. A board the result calls gone, or one
  // long absent, is no choice any more.
  absentTarget(): AbsentTarget | null {
    const board = this.targetBoard;
    if (!board?.location) return null;
    const location = board.location;
    if (this.running) return { location, board, mode: 'updating' };
    const end = this.lastEnd;
    if (end === null || this.clock() - end.at > ABSENT_TARGET_MS) return null;
    if (end.where === 'running') return { location, board, mode: 'restarting' };
    if (end.where === 'update-mode') return { location, board, mode: 'update-mode' };
    return null;
  }

  // Starts the firmware of the board the last update left in update mode, then waits for it to
  // show up running at its location.
  async restartNormally(): Promise<void> {
    const state = this.state.get();
    const location = state.result?.device;
    const busy = state.recovery?.phase === 'restarting' || state.recovery?.phase === 'waiting';
    if (state.phase === 'running' || !location || busy) return;
    const result = state.result;
    const set = (recovery: Recovery) => {
      // The user may have gone on to another update meanwhile.
      if (this.state.get().result === result) this.state.set({ recovery });
    };
    set({ location, phase: 'restarting', error: null, hint: null });
    try {
      await this.client.leaveUbootMode(location);
    } catch (error) {
      const text = errorMessage(error);
      set({ location, phase: 'failed', error: text, hint: updateHint(text, null) });
      this.boardsChanged();
      return;
    }
    set({ location, phase: 'waiting', error: null, hint: null });
    const runsThere = (boards: BoardsChanged) => boards.running.some((d) => d.location === location);
    const back = await untilBoards(this.client, runsThere, RECOVERY_WAIT_MS, this.wait, this.boards);
    if (back) this.names.learn(this.boards?.running ?? []);
    set({ location, phase: back ? 'back' : 'not-back', error: null, hint: null });
    this.boardsChanged();
  }

  private onResult(result: FwUpdateResult): void {
    const before = this.state.get();
    const after = applyResult(before, result, this.clock());
    if (after === before) return;
    this.names.learnResult(result);
    if (result.device && (this.targetBoard === null || this.targetBoard.location === result.device)) {
      const known = this.names.at(result.device);
      this.targetBoard = known ?? { product: null, serial: null, location: result.device };
      this.target = boardName(this.targetBoard);
    }
    this.state.set(after);
    if (this.lastEnd !== null) this.lastEnd = { ...this.lastEnd, where: result.board };
    if (this.openRecord !== null) {
      const list = [...this.records.get().list];
      const record = list[this.openRecord];
      if (record) list[this.openRecord] = { ...record, outcome: result, board: this.nameFrom(result, record.board) };
      this.records.set({ list });
      this.openRecord = null;
    }
  }

  // The board's name from the result when it names the board, else the name it was chosen by.
  private nameFrom(result: FwUpdateResult, chosen: string): string {
    if (result.product === null && result.serial_number === null) return chosen;
    return boardName({ product: result.product, serial: result.serial_number, location: result.device });
  }
}
