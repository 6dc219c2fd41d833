// The first of the page's code to run (main.ts imports it before anything else): the board list
// is asked for before the rest of the page's code is evaluated, so that its answer is in by the
// time the first screen is built. Null outside the app.
import { findBridge, VeltraClient } from './ipc';
import { DeviceController } from './model/device';

const bridge = findBridge();
export const client = bridge ? new VeltraClient(bridge) : null;
export const device = client ? new DeviceController(client) : null;
void device?.refresh();
