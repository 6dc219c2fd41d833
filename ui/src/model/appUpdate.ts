import { errorMessage, type AppUpdateProgress, type UpdateInfo, type VeltraClient } from '../ipc';
import { appUpdateHint } from './hints';
import { Store } from './store';

export type AppUpdatePhase =
  | 'idle'
  | 'checking'
  | 'up-to-date'
  | 'available'
  | 'downloading'
  | 'downloaded'
  | 'installing'
  | 'failed'
  // The system's package manager owns this copy: updates come from it, not from here.
  | 'managed';

// The native side's refusal for a copy the package manager owns starts with this.
export const PACKAGE_MANAGED_PREFIX = 'updates come from the package manager: ';

// A build made without the key that signs updates cannot take any: that is how it was built,
// not a failure.
export const NO_UPDATE_KEY_TEXT = 'updates are disabled: this build carries no update key';

// The refusal as a sentence for the screen: the text after the prefix, capitalized; for a build
// without an update key, what that means.
export function managedNotice(text: string): string | null {
  if (text === NO_UPDATE_KEY_TEXT) {
    return 'This copy was built without the key that signs updates, so it does not update itself. Install a newer version the way this one was installed.';
  }
  if (!text.startsWith(PACKAGE_MANAGED_PREFIX)) return null;
  const rest = text.slice(PACKAGE_MANAGED_PREFIX.length);
  return rest.charAt(0).toUpperCase() + rest.slice(1);
}

export interface AppUpdateState {
  phase: AppUpdatePhase;
  info: UpdateInfo | null;
  downloaded: number;
  total: number | null;
  error: string | null;
  hint: string | null;
  // What was being done when it failed, in words for the screen.
  failedStep: string | null;
  // In the 'managed' phase: how this copy is updated instead.
  notice: string | null;
}

export function downloadPercent(state: Pick<AppUpdateState, 'downloaded' | 'total'>): number | null {
  if (state.total === null || state.total <= 0) return null;
  return Math.min(100, Math.floor((state.downloaded * 100) / state.total));
}

export class AppUpdateController {
  readonly state = new Store<AppUpdateState>({
    phase: 'idle',
    info: null,
    downloaded: 0,
    total: null,
    error: null,
    hint: null,
    failedStep: null,
    notice: null,
  });

  constructor(private readonly client: VeltraClient) {
    client.listen('app-update-progress', (p) => this.onProgress(p));
  }

  get busy(): boolean {
    const phase = this.state.get().phase;
    return phase === 'checking' || phase === 'downloading' || phase === 'installing';
  }

  async check(): Promise<void> {
    if (this.busy) return;
    this.state.set({ phase: 'checking', error: null, hint: null, failedStep: null, notice: null });
    try {
      const info = await this.client.facility('updater.check');
      this.state.set({ phase: info ? 'available' : 'up-to-date', info });
    } catch (error) {
      this.fail('Checking for updates', error);
    }
  }

  async download(): Promise<void> {
    if (this.busy || this.state.get().info === null) return;
    this.state.set({ phase: 'downloading', downloaded: 0, total: null, error: null, hint: null });
    try {
      await this.client.facility('updater.download');
      this.state.set({ phase: 'downloaded' });
    } catch (error) {
      this.fail('Downloading the update', error);
    }
  }

  // Installs the downloaded update. The updater then restarts into the new version itself (or,
  // on Windows, exits for the installer), so the screen just says so until the window goes.
  async installAndRestart(): Promise<void> {
    if (this.state.get().phase !== 'downloaded') return;
    this.state.set({ phase: 'installing', error: null, hint: null });
    try {
      await this.client.facility('updater.install');
    } catch (error) {
      this.fail('Installing the update', error);
    }
  }

  private onProgress(progress: AppUpdateProgress): void {
    if (this.state.get().phase !== 'downloading') return;
    const downloaded = Number.isFinite(progress.downloaded) ? progress.downloaded : 0;
    const total =
      typeof progress.total === 'number' && Number.isFinite(progress.total) ? progress.total : null;
    this.state.set({ downloaded, total });
  }

  private fail(step: string, error: unknown): void {
    const text = errorMessage(error);
    const notice = managedNotice(text);
    if (notice !== null) {
      this.state.set({ phase: 'managed', notice, error: null, hint: null, failedStep: null });
      return;
    }
    this.state.set({ phase: 'failed', error: text, hint: appUpdateHint(text), failedStep: step });
  }
}
