import { errorMessage, type FirmwareFileRequest, type FirmwareUpdateRequest, type VeltraClient } from '../ipc';
import {
  applyDownload,
  applyProgress,
  flashFailed,
  flashSucceeded,
  idleFlashState,
  startFlash,
  type FlashState,
} from './flash';
import { Store } from './store';
import type { UpdateRecord } from './updateLog';

// Where an update's image comes from, as the page starts it.
export type FirmwareSource =
  | { kind: 'url'; request: FirmwareUpdateRequest }
  | { kind: 'file'; request: FirmwareFileRequest };

// What the record of the update says about it.
export interface UpdateLabels {
  board: string;
  source: string;
  sha256: string | null;
}

// Owns the one firmware update the UI lets run at a time. It lives as long as the page, so
// leaving the screen loses nothing.
export class FirmwareController {
  readonly state = new Store<FlashState>(idleFlashState());
  // The updates made since the page started, oldest first.
  readonly records = new Store<{ list: UpdateRecord[] }>({ list: [] });
  // The board the running (or last) update is for, in words.
  target: string | null = null;

  constructor(
    private readonly client: VeltraClient,
    private readonly clock: () => number = () => Date.now(),
  ) {
    client.listen('fw-progress', (event) => {
      this.state.set(applyProgress(this.state.get(), event, this.clock()));
    });
    client.listen('fw-download-progress', (event) => {
      this.state.set(applyDownload(this.state.get(), event, this.clock()));
    });
  }

  get running(): boolean {
    return this.state.get().phase === 'running';
  }

  // A URL update (the older entry point: the request alone).
  async start(request: FirmwareUpdateRequest, labels?: UpdateLabels): Promise<void> {
    await this.run({ kind: 'url', request }, labels);
  }

  async run(source: FirmwareSource, labels?: UpdateLabels): Promise<void> {
    if (this.running) return;
    const started = this.clock();
    this.target = labels?.board ?? null;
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
    if (labels) {
      const record: UpdateRecord = { time: started, ...labels, result };
      this.records.set({ list: [...this.records.get().list, record] });
    }
  }

  // Back to the form after a finished run.
  dismiss(): void {
    if (!this.running) this.state.set(idleFlashState());
  }
}
