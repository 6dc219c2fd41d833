import { errorMessage, type VeltraClient } from '../ipc';
import { Store } from './store';

export interface DiagnosticsState {
  running: boolean;
  // The last report as the native side wrote it (without its leading blank line).
  report: string | null;
  error: string | null;
}

// The USB diagnostic report: one run at a time, the last report kept for Copy. (The restart into
// update mode on the same screen is the device controller's.)
export class DiagnosticsController {
  readonly state = new Store<DiagnosticsState>({ running: false, report: null, error: null });

  constructor(private readonly client: VeltraClient) {}

  async diagnose(): Promise<void> {
    if (this.state.get().running) return;
    this.state.set({ running: true, error: null });
    try {
      const text = await this.client.diagnose();
      this.state.set({ running: false, report: text.replace(/^\n/, '') });
    } catch (error) {
      this.state.set({ running: false, error: errorMessage(error) });
    }
  }
}
