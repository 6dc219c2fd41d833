import './base.css';
import { client, device } from './boardsFirst';
import { startApp } from './app';
import { h } from './dom';
import { BOARDS_WAIT_MS, boardsKnown, whenReady } from './model/firstScreen';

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
if (client && device) {
  const [app, boards] = [client, device];
  void whenReady(boards.state, boardsKnown, BOARDS_WAIT_MS).then(() => startApp(root, app, boards));
} else {
  showOutsideNotice(root);
}
