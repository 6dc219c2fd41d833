import './base.css';
import { startApp } from './app';
import { h } from './dom';
import { findBridge, VeltraClient } from './ipc';

function showOutsideNotice(root: HTMLElement): void {
  root.replaceChildren(
    h(
      'div',
      { className: 'outside', role: 'alert' },
      h('h1', {}, 'Not running inside Veltra Connect'),
      h(
        'p',
        {},
        'This page is the user interface of the Veltra Connect desktop application. It works only inside the application\u2019s window, which connects it to your board.',
      ),
      h('p', { className: 'muted' }, 'Start Veltra Connect to use it.'),
    ),
  );
}

const root = document.getElementById('app')!;
const bridge = findBridge();
if (bridge) startApp(root, new VeltraClient(bridge));
else showOutsideNotice(root);
