import { h, replaceChildren, setText } from '../dom';
import type { HidDeviceEntry } from '../ipc';
import { accessFixFor } from '../model/access';
import type { DeviceController, DeviceState } from '../model/device';
import { hex, vidPid } from '../model/format';
import { accessNotice } from './accessNotice';
import { errorBox } from './errorBox';
import type { Screen } from './screen';

function boardName(board: HidDeviceEntry): string {
  return `${board.product_string} (${board.manufacturer_string})`;
}

export function statusLine(state: DeviceState): string {
  switch (state.connection) {
    case 'connected':
      return state.board ? `Connected to ${boardName(state.board)}` : 'Connected';
    case 'disconnected':
      return 'No board connected';
    default:
      return 'Looking for a board\u2026';
  }
}

const NOTICES = {
  lost: 'The board went away (unplugged, or restarting into update mode). It is reconnected automatically as soon as it is back.',
  disconnected:
    'Disconnected. A board that stays plugged in is reconnected automatically after a moment.',
} as const;

// `bundleType` (the core facility's) picks the command shown for a permission problem.
export function deviceScreen(
  device: DeviceController,
  bundleType: Promise<string | null> = Promise.resolve(null),
): Screen {
  const status = h('p', { className: 'device-status', role: 'status' });
  const detail = h('p', { className: 'muted device-detail' });
  const notice = h('p', { className: 'notice', hidden: true });
  const refresh = h('button', { type: 'button', onclick: () => void device.refresh() }, 'Refresh');
  const disconnect = h(
    'button',
    { type: 'button', onclick: () => void device.disconnect() },
    'Disconnect',
  );
  const errors = errorBox();
  const access = accessNotice();
  let installedAs: string | null = null;
  const body = h('tbody');
  const empty = h('p', { className: 'empty', hidden: true });
  const table = h(
    'table',
    { className: 'devices', tabindex: '-1' },
    h(
      'thead',
      {},
      h(
        'tr',
        {},
        ...['Product', 'Manufacturer', 'VID:PID', 'Usage page', 'Interface', 'Path', ''].map((t) =>
          h('th', { scope: 'col' }, t),
        ),
      ),
    ),
    body,
  );

  const element = h(
    'section',
    { className: 'screen device-screen', 'aria-labelledby': 'device-title' },
    h('h1', { id: 'device-title' }, 'Device'),
    h(
      'div',
      { className: 'card status-card' },
      h('div', {}, status, detail),
      h('div', { className: 'actions' }, refresh, disconnect),
    ),
    notice,
    access.element,
    errors.element,
    h('h2', {}, 'Boards'),
    h('div', { className: 'table-wrap' }, table, empty),
  );

  device.state.subscribe((state) => {
    setText(status, statusLine(state));
    status.dataset['connection'] = state.connection;
    setText(
      detail,
      state.board
        ? `${vidPid(state.board.vendor_id, state.board.product_id)} \u00b7 ${state.board.path}`
        : state.connection === 'disconnected'
          ? 'Choose a board below, or plug one in: it is connected automatically.'
          : '',
    );
    notice.hidden = state.notice === null;
    setText(notice, state.notice ? NOTICES[state.notice] : '');
    refresh.disabled = state.busy !== null;
    setText(refresh, state.busy === 'listing' ? 'Refreshing\u2026' : 'Refresh');
    disconnect.disabled = state.connection !== 'connected' || state.busy !== null;
    errors.set(state.error, state.hint);
    showAccess(state);
    renderRows(state);
  });
  void bundleType.then((type) => {
    installedAs = type;
    showAccess(device.state.get());
  });

  // A refused connect or a board the reconnection could not open for lack of permission.
  function showAccess(state: DeviceState): void {
    access.set(accessFixFor([state.error, ...Object.values(state.openErrors)], installedAs));
  }

  function renderRows(state: DeviceState): void {
    // Rows are rebuilt; a keyboard user's place in the table is kept by the board's path.
    const focusedPath = (document.activeElement as HTMLElement | null)?.closest('tr')?.dataset['path'];
    replaceChildren(
      body,
      ...state.devices.map((entry) => {
        const current = state.connection === 'connected' && state.board?.path === entry.path;
        const connecting = state.connectingPath === entry.path;
        const action = current
          ? h('span', { className: 'badge ok' }, 'Connected')
          : h(
              'button',
              {
                type: 'button',
                disabled: state.busy !== null,
                'aria-label': `Connect to ${entry.product_string} at ${entry.path}`,
                onclick: () => void device.connect(entry.path),
              },
              connecting ? 'Connecting\u2026' : 'Connect',
            );
        return h(
          'tr',
          // Focusable from script only: holds the focus while the row's button is disabled.
          { 'aria-current': current ? 'true' : null, 'data-path': entry.path, tabindex: '-1' },
          h('td', {}, entry.product_string),
          h('td', {}, entry.manufacturer_string),
          h('td', { className: 'mono' }, vidPid(entry.vendor_id, entry.product_id)),
          h('td', { className: 'mono' }, hex(entry.usage_page, 4)),
          h('td', { className: 'num' }, String(entry.interface_number)),
          h('td', { className: 'mono path', title: entry.path }, entry.path),
          h('td', { className: 'row-action' }, action),
        );
      }),
    );
    if (focusedPath !== undefined) restoreFocus(focusedPath);
    empty.hidden = state.devices.length > 0;
    setText(
      empty,
      state.listed
        ? 'No boards found. Plug the board in with a USB data cable, then choose Refresh.'
        : 'Choose Refresh to list the boards.',
    );
  }

  // Disabled buttons cannot hold the focus: the row holds it while a request runs, the
  // Disconnect button takes it once the row's board is connected.
  function restoreFocus(path: string): void {
    const row = Array.from(body.querySelectorAll('tr')).find((r) => r.dataset['path'] === path);
    const button = row?.querySelector('button');
    if (button && !button.disabled) button.focus();
    else if (row?.getAttribute('aria-current') === 'true' && !disconnect.disabled) disconnect.focus();
    else if (row) row.focus();
    else if (!refresh.disabled) refresh.focus();
    else table.focus();
  }

  return { id: 'device', title: 'Device', element };
}
