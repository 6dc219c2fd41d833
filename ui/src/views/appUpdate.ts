import './appUpdate.css';
import { h, setText } from '../dom';
import type { AppInfo } from '../ipc';
import { downloadPercent, type AppUpdateController, type AppUpdateState } from '../model/appUpdate';
import { bytes } from '../model/format';
import { errorBox } from './errorBox';
import type { Screen } from './screen';

const PHASE_TEXT: Record<AppUpdateState['phase'], string> = {
  idle: 'Check whether a newer version of Veltra Connect is available.',
  checking: 'Checking for updates\u2026',
  'up-to-date': 'You have the latest version.',
  available: 'A new version is available.',
  downloading: 'Downloading the update\u2026',
  downloaded: 'The update is downloaded and verified. Install it to restart into the new version.',
  installing: 'Installing the update; the application restarts when it is done\u2026',
  failed: '',
  managed: '',
};

export function appUpdateScreen(update: AppUpdateController, appInfo: Promise<AppInfo | null>): Screen {
  const current = h('span', { className: 'num' }, '\u2026');
  const status = h('p', { className: 'update-status', role: 'status' });
  const check = h('button', { type: 'button', className: 'primary', onclick: () => void update.check() }, 'Check for updates');
  const download = h('button', { type: 'button', className: 'primary', onclick: () => void update.download() }, 'Download');
  const install = h('button', { type: 'button', className: 'primary', onclick: () => void update.installAndRestart() }, 'Install and restart');
  const newVersion = h('dd', { className: 'num' });
  const date = h('dd', {});
  const notes = h('div', { className: 'notes' });
  const details = h(
    'div',
    { className: 'card update-details', hidden: true },
    h('dl', { className: 'pairs' }, h('dt', {}, 'New version'), newVersion, h('dt', {}, 'Published'), date),
    h('h2', {}, 'What\u2019s new'),
    notes,
  );
  const bar = h('progress', { max: '100', 'aria-label': 'Downloaded' });
  const barText = h('span', { className: 'num percent' });
  const progress = h('div', { className: 'progress-row', hidden: true }, bar, barText);
  const errors = errorBox();

  const element = h(
    'section',
    { className: 'screen update-screen', 'aria-labelledby': 'update-title' },
    h('h1', { id: 'update-title' }, 'App update'),
    h('p', {}, 'Installed version: ', current),
    status,
    h('div', { className: 'actions left' }, check, download, install),
    progress,
    errors.element,
    details,
  );

  void appInfo.then((info) => setText(current, info ? info.version : 'unknown'));

  update.state.subscribe((state) => {
    const line = state.phase === 'managed' ? (state.notice ?? '') : PHASE_TEXT[state.phase];
    setText(status, line);
    // A failure speaks through the error box below; an empty line would only leave a gap.
    status.hidden = line === '';
    check.hidden = !['idle', 'up-to-date', 'failed', 'checking'].includes(state.phase);
    check.disabled = state.phase === 'checking';
    download.hidden = state.phase !== 'available';
    install.hidden = state.phase !== 'downloaded' && state.phase !== 'installing';
    install.disabled = state.phase === 'installing';
    details.hidden = state.info === null || state.phase === 'up-to-date';
    if (state.info) {
      setText(newVersion, state.info.version);
      setText(date, state.info.pub_date ? new Date(state.info.pub_date).toLocaleDateString() : '\u2014');
      // Release notes are shown as text, never as markup.
      setText(notes, state.info.notes || 'No release notes.');
    }
    progress.hidden = state.phase !== 'downloading';
    const percent = downloadPercent(state);
    if (percent === null) bar.removeAttribute('value');
    else bar.value = percent;
    setText(
      barText,
      state.total !== null ? `${bytes(state.downloaded)} of ${bytes(state.total)}` : bytes(state.downloaded),
    );
    errors.set(state.phase === 'failed' ? state.error : null, state.hint, state.failedStep ? `${state.failedStep} failed.` : undefined);
  });

  return { id: 'app-update', title: 'App update', element };
}
