import './app.css';
import { h, setText, settleFontStack } from './dom';
import type { AppInfo, VeltraClient } from './ipc';
import { AppUpdateController } from './model/appUpdate';
import { ConsoleController } from './model/consoleController';
import { DeviceController } from './model/device';
import { DiagnosticsController } from './model/diagnosticsController';
import { FirmwareController } from './model/firmware';
import { TelemetryController } from './model/telemetryController';
import { aboutScreen } from './views/about';
import { appUpdateScreen } from './views/appUpdate';
import { consoleScreen } from './views/console';
import { deviceScreen, statusParts } from './views/device';
import { diagnosticsScreen } from './views/diagnostics';
import { firmwareScreen } from './views/firmware';
import type { Screen } from './views/screen';
import { telemetryScreen } from './views/telemetry';

// Builds the whole UI around a connected client. Every screen talks to the native side through
// its controller; controllers live as long as the page, so switching screens never loses state.
export function startApp(root: HTMLElement, client: VeltraClient): void {
  const device = new DeviceController(client);
  // The board list is asked for first: the native side answers while the screens are built (the
  // Device screen, once shown, joins that listing).
  void device.refresh();
  // Before anything is drawn: each of the first screen's ten sizes and weights would look the
  // stack's missing families up again.
  settleFontStack('--sans');
  const firmware = new FirmwareController(client);
  firmware.state.subscribe((state) => device.setUpdating(state.phase === 'running'));
  const appUpdate = new AppUpdateController(client);
  const appInfo: Promise<AppInfo> = client.facility('core.app_info');
  const bundleType = appInfo.then((info) => info.bundle_type ?? null).catch(() => null);

  const firmwareKey = appInfo.then((info) => info.firmware_key !== false).catch(() => true);
  const firmwareView = firmwareScreen(firmware, { bundleType, firmwareKey, device, client });
  const screens: Screen[] = [
    deviceScreen(device, bundleType, (location) => {
      firmwareView.chooseTarget?.(location);
      navigate('firmware');
    }),
    consoleScreen(new ConsoleController(client, device)),
    telemetryScreen(new TelemetryController(client, device)),
    firmwareView,
    diagnosticsScreen(new DiagnosticsController(client), device),
    appUpdateScreen(appUpdate, appInfo.catch(() => null)),
    aboutScreen(appInfo),
  ];

  const navButtons = screens.map((screen) =>
    h(
      'button',
      { type: 'button', 'data-screen': screen.id, onclick: () => navigate(screen.id) },
      screen.title,
    ),
  );
  const nav = h('nav', { 'aria-label': 'Screens' }, ...navButtons);
  nav.addEventListener('keydown', (event) => {
    const index = navButtons.indexOf(document.activeElement as HTMLButtonElement);
    if (index === -1) return;
    const target =
      event.key === 'ArrowDown' ? (index + 1) % navButtons.length
      : event.key === 'ArrowUp' ? (index - 1 + navButtons.length) % navButtons.length
      : event.key === 'Home' ? 0
      : event.key === 'End' ? navButtons.length - 1
      : -1;
    if (target === -1) return;
    event.preventDefault();
    navButtons.forEach((b, i) => (b.tabIndex = i === target ? 0 : -1));
    navButtons[target]!.focus();
  });

  // Where the board is stays whole; a long name ends in an ellipsis before it.
  const connectionWhat = h('span', { className: 'what' });
  const connectionWhere = h('span', { className: 'where' });
  const connection = h(
    'span',
    { className: 'pill', role: 'status' },
    h('span', { className: 'pill-text' }, connectionWhat, connectionWhere),
  );
  const flashPill = h(
    'button',
    { type: 'button', className: 'pill busy', hidden: true, onclick: () => navigate('firmware') },
  );
  const header = h(
    'header',
    {},
    h('span', { className: 'brand' }, 'Veltra Connect'),
    h('span', { className: 'header-status' }, flashPill, connection),
  );
  const main = h('main', {}, ...screens.map((s) => s.element));
  root.replaceChildren(header, h('div', { className: 'body' }, nav, main));

  // While an update runs the board is meant to be away: the header says so instead of "No board".
  function showConnection(): void {
    const state = device.state.get();
    const updating = firmware.running;
    const [what, where] =
      updating && state.connection !== 'connected'
        ? [`Updating ${firmware.target ?? 'the board'} (in update mode)`, '']
        : statusParts(state);
    setText(connectionWhat, what);
    setText(connectionWhere, where);
    connection.title = what + where;
    connection.dataset['connection'] = updating && state.connection !== 'connected' ? 'updating' : state.connection;
  }
  device.state.subscribe(showConnection);
  firmware.state.subscribe((state) => {
    showConnection();
    flashPill.hidden = state.phase !== 'running';
    setText(
      flashPill,
      state.percent === null
        ? 'Firmware update running'
        : `Firmware update running \u00b7 ${state.percent} %`,
    );
  });

  client.listen('menu-update-firmware', () => navigate('firmware'));
  client.listen('menu-check-app-update', () => {
    navigate('app-update');
    void appUpdate.check();
  });

  let current: Screen | null = null;
  function navigate(id: string): void {
    const next = screens.find((s) => s.id === id) ?? screens[0]!;
    if (next === current) return;
    current?.hidden?.();
    for (const screen of screens) screen.element.hidden = screen !== next;
    // The navigation is one tab stop (the current screen's button); arrows move inside it.
    navButtons.forEach((b) => {
      const isCurrent = b.dataset['screen'] === next.id;
      if (isCurrent) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
      b.tabIndex = isCurrent ? 0 : -1;
    });
    current = next;
    next.shown?.();
    if (location.hash !== `#${next.id}`) history.replaceState(null, '', `#${next.id}`);
  }

  window.addEventListener('hashchange', () => navigate(location.hash.slice(1)));
  navigate(location.hash.slice(1) || 'device');
  preloadAfterFirstListing(device, screens);
}

// The code kept out of the start (the terminal, the charts) loads once the board list has first
// answered, so that the first screen does not wait for it and the others do not either when shown.
function preloadAfterFirstListing(device: DeviceController, screens: Screen[]): void {
  let done = false;
  const stop = device.state.subscribe((state) => {
    if (done || (!state.listed && state.error === null)) return;
    done = true;
    setTimeout(() => {
      stop();
      for (const screen of screens) screen.preload?.();
    }, 0);
  });
}
