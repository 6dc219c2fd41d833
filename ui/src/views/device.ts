import './device.css';
import { confirmDialog, h, replaceChildren, setText } from '../dom';
import type { HidDeviceEntry } from '../ipc';
import { accessFixFor, isPermissionProblem } from '../model/access';
import { boardRows, serialAndLocation, type BoardRow } from '../model/boards';
import type { DeviceController, DeviceState } from '../model/device';
import { vidPid } from '../model/format';
import { boardName } from '../model/updateTarget';
import { accessNotice } from './accessNotice';
import { errorBox } from './errorBox';
import type { Screen } from './screen';

function productAndMaker(board: HidDeviceEntry): string {
  return `${board.product_string} (${board.manufacturer_string})`;
}

// The state of the connection in words, and where the connected board is: serial number and
// USB location, which tell twins apart (" \u00b7 serial SIM0001 \u00b7 USB 1-1"; empty when not known).
export function statusParts(state: DeviceState): [string, string] {
  switch (state.connection) {
    case 'connected': {
      if (!state.board) return ['Connected', ''];
      const where = serialAndLocation(state.board.serial_number, state.board.location);
      return [`Connected to ${productAndMaker(state.board)}`, where ? ` \u00b7 ${where}` : ''];
    }
    case 'disconnected':
      return ['No board connected', ''];
    default:
      return ['Looking for a board\u2026', ''];
  }
}

// "Connected to Veltra Lite (Brisklane) \u00b7 serial SIM0001 \u00b7 USB 1-1".
export function statusLine(state: DeviceState): string {
  return statusParts(state).join('');
}

const NOTICES = {
  lost: 'The board went away (unplugged, or restarting into update mode). It is reconnected automatically as soon as it is back.',
  disconnected:
    'Disconnected. The board stays disconnected until you choose Connect, or until it is unplugged and plugged in again.',
} as const;

// `bundleType` (the core facility's) picks the command shown for a permission problem.
// The question before asking every running board to restart into update mode.
export function confirmRestartIntoUpdateMode(): Promise<boolean> {
  return confirmDialog({
    title: 'Restart boards into update mode?',
    confirmLabel: 'Restart into update mode',
    danger: true,
    body: [
      h('p', {}, 'Every running board is asked to restart into its USB update mode (UBOOT). Nothing is written to it.'),
      h('p', {}, 'While in update mode a board does not play audio and cannot be connected here. It leaves update mode with \u201cRestart normally\u201d or a firmware update.'),
    ],
  });
}

// `onUpdateFirmware` opens the firmware update for the board in update mode at a location.
export function deviceScreen(
  device: DeviceController,
  bundleType: Promise<string | null> = Promise.resolve(null),
  onUpdateFirmware: (location: string) => void = () => {},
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
  const ubootProblem = h('p', { className: 'muted', hidden: true });
  const restart = h(
    'button',
    { type: 'button', onclick: () => void restartAll() },
    'Restart boards into update mode\u2026',
  );
  const restartReport = h('p', { className: 'muted restart-report', role: 'status' });
  let installedAs: string | null = null;
  const body = h('tbody');
  const empty = h('p', { className: 'empty', hidden: true });
  const columns: [string, string][] = [
    ['board', 'Board'],
    ['state', 'State'],
    ['location', 'USB location'],
    ['serial', 'Serial number'],
    ['vidpid', 'VID:PID'],
    ['path', 'Path'],
  ];
  const table = h(
    'table',
    { className: 'devices', tabindex: '-1' },
    h(
      'thead',
      {},
      h(
        'tr',
        {},
        ...columns.map(([key, title]) => h('th', { scope: 'col', className: `col-${key}` }, title)),
        h('th', { scope: 'col', className: 'col-actions' }, h('span', { className: 'sr-only' }, 'Actions')),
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
    ubootProblem,
    h('h2', {}, 'Update mode'),
    h(
      'p',
      { className: 'muted' },
      'Asks every running board to restart into its USB update mode (UBOOT) without writing anything, then looks for a few seconds which boards arrived there.',
    ),
    h('div', { className: 'actions left' }, restart),
    restartReport,
  );

  async function restartAll(): Promise<void> {
    if (await confirmRestartIntoUpdateMode()) await device.restartIntoUpdateMode();
  }

  device.state.subscribe((state) => {
    setText(status, statusLine(state));
    status.dataset['connection'] = state.connection;
    setText(
      detail,
      state.board
        ? [
            state.version ? `Firmware ${state.version}` : null,
            vidPid(state.board.vendor_id, state.board.product_id),
          ]
            .filter((part) => part !== null)
            .join(' \u00b7 ')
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
    restart.disabled = state.restart !== null && state.restart.phase !== 'done';
    setText(
      restartReport,
      state.restart === null
        ? ''
        : state.restart.phase === 'restarting'
          ? 'Sending the request\u2026'
          : state.restart.phase === 'checking'
            ? 'Request sent. Looking for boards in update mode\u2026'
            : (state.restart.report ?? ''),
    );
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
    // Rows are rebuilt; a keyboard user's place in the table is kept by the row's key.
    const focusedKey = (document.activeElement as HTMLElement | null)?.closest('tr')?.dataset['key'];
    const connectedPath = state.connection === 'connected' ? (state.board?.path ?? null) : null;
    const rows = boardRows(state.devices, state.uboot, connectedPath, state.openErrors, device.names, state.away);
    replaceChildren(
      body,
      ...rows.map((row, index) => {
        const describedBy = `board-row-${index}`;
        return row.kind === 'hid'
          ? hidRow(row, state, describedBy)
          : row.kind === 'uboot'
            ? ubootRow(row, state, describedBy)
            : awayRow(row, state);
      }),
    );
    if (focusedKey !== undefined) restoreFocus(focusedKey);
    empty.hidden = rows.length > 0;
    setText(
      empty,
      state.listed
        ? 'No boards found. Plug the board in with a USB data cable, then choose Refresh.'
        : 'Choose Refresh to list the boards.',
    );
    setText(ubootProblem, state.ubootError ? `Boards in update mode could not be listed: ${state.ubootError}` : '');
    ubootProblem.hidden = state.ubootError === null;
  }

  // Cells keep to their column: a long text ends in an ellipsis and is whole on hover.
  function cell(className: string, ...content: (HTMLElement | string)[]): HTMLElement {
    const td = h('td', { className }, ...content);
    td.title = td.textContent ?? '';
    return td;
  }

  function boardCell(product: string, second: string): HTMLElement {
    const td = h('td', { className: 'board-name' }, h('span', { className: 'product' }, product), h('span', { className: 'muted small' }, second));
    td.title = `${product}\n${second}`;
    return td;
  }

  // The row's buttons say what they do; which board they act on is their description, which
  // a screen reader reads after the name.
  function description(id: string, text: string): HTMLElement {
    return h('span', { id, hidden: true }, text);
  }

  function hidRow(row: Extract<BoardRow, { kind: 'hid' }>, state: DeviceState, describedBy: string): HTMLElement {
    const entry = row.entry;
    const connecting = state.connectingPath === entry.path;
    const action = row.connected
      ? h('span', { className: 'badge ok' }, 'Connected')
      : h(
          'button',
          {
            type: 'button',
            disabled: state.busy !== null,
            'aria-describedby': describedBy,
            onclick: () => void device.connect(entry.path),
          },
          connecting ? 'Connecting\u2026' : state.connection === 'connected' ? 'Switch to' : 'Connect',
        );
    const stateCell = row.openError
      ? h('span', { className: 'badge warn', title: row.openError }, isPermissionProblem(row.openError) ? 'No permission' : 'Cannot open')
      : row.connected
        ? h('span', {}, state.version ? `Firmware ${state.version}` : 'Running')
        : h('span', { className: 'muted' }, 'Running');
    const path = cell('mono path', entry.path);
    path.tabIndex = 0;
    return h(
      'tr',
      // Focusable from script only: holds the focus while the row's button is disabled.
      { 'aria-current': row.connected ? 'true' : null, 'data-key': row.key, 'data-path': entry.path, tabindex: '-1' },
      boardCell(entry.product_string, entry.manufacturer_string),
      cell('board-state', stateCell),
      cell('mono', row.location ?? '\u2013'),
      cell('mono', row.serial ?? '\u2013'),
      cell('mono col-vidpid', vidPid(entry.vendor_id, entry.product_id)),
      path,
      h(
        'td',
        { className: 'row-action' },
        h('span', { className: 'row-buttons' }, action),
        description(describedBy, boardName({ product: entry.product_string, serial: row.serial, location: row.location })),
      ),
    );
  }

  function ubootRow(row: Extract<BoardRow, { kind: 'uboot' }>, state: DeviceState, describedBy: string): HTMLElement {
    const location = row.location;
    const product = row.identity?.product ?? row.entry.product_string ?? 'Board';
    const serial = row.identity?.serial ?? null;
    const leaving = location !== null && state.leaving === location;
    // While an update runs the list of boards in update mode is not looked at again.
    const blocked = state.leaving !== null || state.updating;
    const actions = location === null
      ? h('span', { className: 'muted' }, 'Location unknown')
      : h(
          'span',
          { className: 'row-buttons' },
          h(
            'button',
            {
              type: 'button',
              disabled: blocked,
              'aria-describedby': describedBy,
              onclick: () => void device.leaveUpdateMode(location),
            },
            leaving ? 'Restarting\u2026' : 'Restart normally',
          ),
          h(
            'button',
            { type: 'button', disabled: state.updating, 'aria-describedby': describedBy, onclick: () => onUpdateFirmware(location) },
            'Update firmware\u2026',
          ),
        );
    const loader = row.entry.product_string && row.entry.product_string !== product ? ` (${row.entry.product_string})` : '';
    return h(
      'tr',
      { 'data-key': row.key, 'data-uboot': location ?? '', tabindex: '-1', className: 'uboot-row' },
      boardCell(product, `USB update mode${loader}`),
      cell('board-state', h('span', { className: 'badge update' }, 'Update mode')),
      cell('mono', location ?? '\u2013'),
      cell('mono', serial ?? '\u2013'),
      cell('mono col-vidpid', vidPid(row.entry.vendor_id, row.entry.product_id)),
      cell('mono path', '\u2013'),
      h('td', { className: 'row-action' }, actions, description(describedBy, `${boardName({ product, serial, location })}, in update mode`)),
    );
  }

  function awayRow(row: Extract<BoardRow, { kind: 'away' }>, state: DeviceState): HTMLElement {
    return h(
      'tr',
      { 'data-key': row.key, 'data-away': row.location, tabindex: '-1', className: 'away-row' },
      boardCell(row.identity?.product ?? 'Board', 'Restarting'),
      cell('board-state', h('span', { className: 'badge away' }, state.updating ? 'Firmware update' : 'Restarting\u2026')),
      cell('mono', row.location),
      cell('mono', row.identity?.serial ?? '\u2013'),
      cell('mono col-vidpid', '\u2013'),
      cell('mono path', '\u2013'),
      h('td', { className: 'row-action' }),
    );
  }

  // Disabled buttons cannot hold the focus: the row holds it while a request runs, the
  // Disconnect button takes it once the row's board is connected.
  function restoreFocus(key: string): void {
    const row = Array.from(body.querySelectorAll('tr')).find((r) => r.dataset['key'] === key);
    const button = row?.querySelector('button');
    if (button && !button.disabled) button.focus();
    else if (row?.getAttribute('aria-current') === 'true' && !disconnect.disabled) disconnect.focus();
    else if (row) row.focus();
    else if (!refresh.disabled) refresh.focus();
    else table.focus();
  }

  return {
    id: 'device',
    title: 'Device',
    element,
    shown() {
      void device.refresh();
    },
  };
}
