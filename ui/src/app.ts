import './app.css';
import { h, setText, settleFontStack } from './dom';
import type { AppInfo, VeltraClient } from './ipc';
import { AppUpdateController } from './model/appUpdate';
import { BuiltOnDemand } from './model/builtOnDemand';
import { ConsoleController } from './model/consoleController';
import type { DeviceController } from './model/device';
import { DiagnosticsController } from './model/diagnosticsController';
import { FirmwareController } from './model/firmware';
import { TelemetryController } from './model/telemetryController';
import { deviceScreen, statusParts } from './views/device';
import type { Screen } from './views/screen';

type LaterScreens = typeof import('./laterScreens');

// Builds the whole UI around a connected client. Every screen talks to the native side through
// its controller; controllers live as long as the page, so switching screens never loses state.
// `device` has been asked for the board list already (the Device screen, once shown, joins that
// listing).
export function startApp(root: HTMLElement, client: VeltraClient, device: DeviceController): void {
  // Before anything is drawn: each of the first screen's ten sizes and weights would look the
  // stack's missing families up again.
  settleFontStack('--sans');
  const firmware = new FirmwareController(client);
  firmware.state.subscribe((state) => device.setUpdating(state.phase === 'running'));
  const appUpdate = new AppUpdateController(client);
  // The controllers hear the native side from the start, whenever their screens are built.
  const consoleSession = new ConsoleController(client, device);
  const telemetry = new TelemetryController(client, device);
  const diagnostics = new DiagnosticsController(client);
  const appInfo: Promise<AppInfo> = client.facility('core.app_info');
  const bundleType = appInfo.then((info) => info.bundle_type ?? null).catch(() => null);

  const firmwareKey = appInfo.then((info) => info.firmware_key !== false).catch(() => true);
  // The navigation names every screen from the start. The Device screen is built at once; the
  // others' code loads after the first frame has been drawn (or when one of them is asked for
  // first), and each is built when first shown or, all of them, once that code is in.
  let later: LaterScreens | null = null;
  let laterLoading: Promise<LaterScreens> | null = null;
  const loadLater = (): Promise<LaterScreens> =>
    (laterLoading ??= import('./laterScreens').then((module) => (later = module)));
  const entries: { id: string; title: string; build: () => Screen }[] = [
    {
      id: 'device',
      title: 'Device',
      build: () =>
        deviceScreen(device, bundleType, (location) =>
          withScreen('firmware', (firmwareView) => {
            firmwareView.chooseTarget?.(location);
            navigate('firmware');
          }),
        ),
    },
    { id: 'console', title: 'Console', build: () => later!.consoleScreen(consoleSession) },
    { id: 'telemetry', title: 'Telemetry', build: () => later!.telemetryScreen(telemetry) },
    {
      id: 'firmware',
      title: 'Firmware update',
      build: () => later!.firmwareScreen(firmware, { bundleType, firmwareKey, device, client }),
    },
    { id: 'diagnostics', title: 'USB diagnostics', build: () => later!.diagnosticsScreen(diagnostics, device) },
    { id: 'app-update', title: 'App update', build: () => later!.appUpdateScreen(appUpdate, appInfo.catch(() => null)) },
    { id: 'about', title: 'About', build: () => later!.aboutScreen(appInfo) },
  ];
  const main = h('main', {});
  let current: Screen | null = null;
  const screens = new BuiltOnDemand(
    entries.map((entry) => entry.build),
    (screen, before) => {
      // Hidden until navigate shows it.
      screen.element.hidden = true;
      main.insertBefore(screen.element, before?.element ?? null);
    },
  );
  const indexOf = (id: string): number => Math.max(0, entries.findIndex((entry) => entry.id === id));
  // Runs `use` with the screen, at once when its code is in, else once it is (the Device
  // screen's is always in).
  function withScreen(id: string, use: (screen: Screen) => void): void {
    const index = indexOf(id);
    if (index === 0 || later) use(screens.get(index));
    else void loadLater().then(() => use(screens.get(index)));
  }

  const navButtons = entries.map((entry) =>
    h(
      'button',
      { type: 'button', 'data-screen': entry.id, onclick: () => navigate(entry.id) },
      entry.title,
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

  // The screen last asked for: one whose code is still loading is shown once it is in, unless
  // another has been asked for meanwhile.
  let wanted = '';
  function navigate(id: string): void {
    wanted = id;
    withScreen(id, (next) => {
      if (wanted === id) show(next);
    });
  }
  function show(next: Screen): void {
    if (next === current) return;
    current?.hidden?.();
    for (const screen of screens.madeSoFar()) screen.element.hidden = screen !== next;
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
  afterFirstFrame(() =>
    void loadLater().then(() => {
      screens.makeAll();
      preloadAfterFirstListing(device, screens.madeSoFar());
    }),
  );
}

// Once the first frame has been drawn and the tasks queued from its frame callbacks have run:
// a task queued from a frame callback runs once that frame is painted, and one queued from that
// task comes after the others the frame queued.
function afterFirstFrame(work: () => void): void {
  requestAnimationFrame(() => setTimeout(() => setTimeout(work, 0), 0));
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
