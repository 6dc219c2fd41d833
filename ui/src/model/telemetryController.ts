import type { VeltraClient } from '../ipc';
import type { DeviceController } from './device';
import { exportFileName, TelemetryBuffer, telemetryCsv } from './telemetry';

// The board's telemetry since the page started: every sample into the ring buffer, a gap where
// the board was away, and the export of a stretch of it. It lives as long as the page, so the
// charts show what came while another screen was shown.
export class TelemetryController {
  readonly buffer = new TelemetryBuffer();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly client: VeltraClient,
    device: DeviceController,
    // Seconds, on the clock the charts' time axis uses.
    private readonly clock: () => number = () => Date.now() / 1000,
  ) {
    client.listen('telemetry-update', (sample) => {
      this.buffer.push(this.clock(), sample);
      this.changed();
    });
    device.state.subscribe((state) => {
      if (state.connection === 'disconnected' && this.buffer.latest !== null) {
        this.buffer.pushGap(this.clock());
        this.changed();
      }
    });
  }

  // Told after every change of the buffer.
  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The samples of [from, to] as CSV to a file the user chooses in the native save dialog:
  // where it went and how many samples, or null when the dialog was cancelled. Rejects with the
  // native side's error.
  async exportCsv(from: number, to: number, now = new Date()): Promise<{ path: string; samples: number } | null> {
    const samples = this.buffer.samples(to, to - from);
    const saved = await this.client.facility('dialog.save_text', {
      title: 'Export telemetry',
      name: exportFileName('telemetry', 'csv', now),
      text: telemetryCsv(samples),
    });
    return saved === null ? null : { path: saved, samples: samples.length };
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }
}
