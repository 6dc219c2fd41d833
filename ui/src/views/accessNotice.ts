import { h, replaceChildren, show } from '../dom';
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
        h('code', { className: 'access-command' }, fix.command),
        h('p', {}, fix.after),
      );
    },
  };
}
