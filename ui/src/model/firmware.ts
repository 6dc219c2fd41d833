import { errorMessage, type FirmwareUpdateRequest, type VeltraClient } from '../ipc';
import {
  applyProgress,
  flashFailed,
  flashSucceeded,
  idleFlashState,
  startFlash,
  type FlashState,
} from './flash';
import { Store } from './store';

// Owns the one firmware update the UI lets run at a time. It lives as long as the page, so
// leaving the screen loses nothing.
export class FirmwareController {
  readonly state = new Store<FlashState>(idleFlashState());

  constructor(
    private readonly client: VeltraClient,
    private readonly clock: () => number = () => Date.now(),
  ) {
    client.listen('fw-progress', (event) => {
      this.state.set(applyProgress(this.state.get(), event, this.clock()));
    });
  }

  get running(): boolean {
    return this.state.get().phase === 'running';
  }

  async start(request: FirmwareUpdateRequest): Promise<void> {
    if (this.running) return;
    this.state.set(startFlash(this.clock()));
    try {
      await this.client.flashFirmware(request);
      this.state.set(flashSucceeded(this.state.get(), this.clock()));
    } catch (error) {
      this.state.set(flashFailed(this.state.get(), errorMessage(error), this.clock()));
    }
  }

  // Back to the form after a finished run.
  dismiss(): void {
    if (!this.running) this.state.set(idleFlashState());
  }
}
