// The screens not shown at start, in a chunk of their own (with their styles): the page loads it
// after its first frame, so that the first screen waits neither for its code nor for its styles.
export { aboutScreen } from './views/about';
export { appUpdateScreen } from './views/appUpdate';
export { consoleScreen } from './views/console';
export { diagnosticsScreen } from './views/diagnostics';
export { firmwareScreen } from './views/firmware';
export { telemetryScreen } from './views/telemetry';
