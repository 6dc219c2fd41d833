import { h, replaceChildren, show } from '../dom';

// The exact text from the native side, with a plain-words hint above it when one is known.
export function errorBox(): { element: HTMLElement; set(text: string | null, hint?: string | null, lead?: string): void } {
  const element = h('div', { className: 'error-box', role: 'alert', hidden: true });
  return {
    element,
    set(text, hint = null, lead) {
      show(element, text !== null);
      if (text === null) {
        element.replaceChildren();
        return;
      }
      replaceChildren(
        element,
        lead ? h('p', { className: 'error-lead' }, lead) : null,
        hint ? h('p', { className: 'error-hint' }, hint) : null,
        h('code', { className: 'error-text' }, text),
      );
    },
  };
}
