import type { DeviceState } from './device';
import type { Store } from './store';

// How long the first screen waits for the boards at most: drawn with them, it is laid out and
// painted once instead of twice; when the native side is slower than that, it is drawn without
// them and they join it.
export const BOARDS_WAIT_MS = 15;

// Whether the boards are known well enough to draw the first screen: a listing or the native
// side's set has named the running boards, or listing them failed.
export function boardsKnown(state: DeviceState): boolean {
  return state.listed || state.devices.length > 0 || state.error !== null;
}

// Resolves once `ready` holds for the store's value, or after `atMost` ms, whichever comes first.
export function whenReady<T extends object>(
  store: Store<T>,
  ready: (value: T) => boolean,
  atMost: number,
  wait: (ms: number, done: () => void) => void = (ms, done) => void setTimeout(done, ms),
): Promise<void> {
  return new Promise((resolve) => {
    let stop: (() => void) | null = null;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      stop?.();
      resolve();
    };
    stop = store.subscribe((value) => {
      if (ready(value)) finish();
    });
    if (done) stop();
    else wait(atMost, finish);
  });
}
