import { copyText, flash, h, replaceChildren } from '../dom';
import { errorMessage, type AppInfo } from '../ipc';
import { errorBox } from './errorBox';
import type { Screen } from './screen';

interface Row {
  label: string;
  value: string;
}

export function aboutRows(info: AppInfo): Row[] {
  return [
    { label: 'Name', value: info.name },
    { label: 'Version', value: info.version },
    { label: 'Identifier', value: info.identifier },
    { label: 'Bundle type', value: info.bundle_type ?? 'none' },
    {
      label: 'Firmware key',
      value: info.firmware_key
        ? 'included'
        : 'not included \u2014 encrypted firmware cannot be installed with this build',
    },
    {
      label: 'UBOOT loader',
      value: info.loader_image
        ? 'included'
        : 'not included \u2014 boards that ask for the loader cannot be updated with this build',
    },
  ];
}

export function aboutScreen(appInfo: Promise<AppInfo>): Screen {
  const list = h('dl', { className: 'pairs about' });
  const feedback = h('span', { className: 'feedback', 'aria-live': 'polite' });
  const copy = h('button', { type: 'button', disabled: true }, 'Copy for support');
  const errors = errorBox();
  const element = h(
    'section',
    { className: 'screen about-screen', 'aria-labelledby': 'about-title' },
    h('h1', { id: 'about-title' }, 'About'),
    h('div', { className: 'card' }, list),
    h('div', { className: 'actions left' }, copy, feedback),
    errors.element,
    h('h2', {}, 'Help'),
    h(
      'p',
      {},
      'Guides and answers: ',
      // Links leave the app: the opener facility hands them to the system browser.
      h('a', { href: 'https://www.veltra.example/' }, 'www.veltra.example'),
      '. Support: ',
      h('a', { href: 'mailto:support@veltra.example' }, 'support@veltra.example'),
      ' \u2014 choose \u201cCopy for support\u201d above and paste it into your message.',
    ),
    h('h2', {}, 'Licence'),
    h(
      'p',
      { className: 'muted' },
      '\u00a9 2026 brisklane. All rights reserved. The licence terms come with the product. The application includes open-source components (xterm.js, uPlot, hidapi, libusb, OpenSSL, nlohmann/json) under their own licences.',
    ),
  );
  appInfo.then(
    (info) => {
      const rows = aboutRows(info);
      replaceChildren(list, ...rows.flatMap((r) => [h('dt', {}, r.label), h('dd', {}, r.value)]));
      copy.disabled = false;
      copy.addEventListener('click', () => {
        const text = rows.map((r) => `${r.label}: ${r.value}`).join('\n') + '\n';
        void copyText(text).then((ok) => flash(feedback, ok ? 'Copied' : 'Copy failed'));
      });
    },
    (error: unknown) => errors.set(errorMessage(error)),
  );
  return { id: 'about', title: 'About', element };
}
