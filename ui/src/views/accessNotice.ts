import { copyText, flash, h, replaceChildren, show } from '../dom';
import type { AccessFix } from '../model/access';

// A permission problem in words, with the command that fixes it to copy.
export function accessNotice(): { element: HTMLElement; set(fix: AccessFix | null): void } {
  const element = h('div', { className: 'notice access-notice', role: 'alert', hidden: true });
  return {
    element,
    set(fix) {
      show(element, fix !== null);
      if (fix === null) {
        element.replaceChildren();
        return;
      }
      replaceChildren(
        element,
        h('p', {}, fix.lead),
        h(
          'div',
          { className: 'access-command-row' },
          h('code', { className: 'access-command' }, fix.command),
          h(
            'button',
            {
              type: 'button',
              className: 'copy-command',
              'aria-label': 'Copy the command',
              onclick: (event: Event) => {
                const button = event.currentTarget as HTMLElement;
                void copyText(fix.command).then((ok) =>
                  flash(button.nextElementSibling as HTMLElement, ok ? 'Copied' : 'Copy failed'),
                );
              },
            },
            'Copy',
          ),
          h('span', { className: 'feedback', 'aria-live': 'polite' }),
        ),
        h('p', {}, fix.after),
      );
    },
  };
}
