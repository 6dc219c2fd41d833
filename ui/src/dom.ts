// A few DOM helpers; the UI is plain TypeScript without a framework.

import { fontFamilies, fromFirstInstalled, rememberedTail, rememberedText } from './model/fonts';

type AttrValue = string | number | boolean | null | undefined;
type Attrs = Record<string, AttrValue | ((event: Event) => void)>;
export type Child = Node | string | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (typeof value === 'function') {
      element.addEventListener(key.replace(/^on/, '').toLowerCase(), value);
    } else if (value === true) {
      element.setAttribute(key, '');
    } else if (value !== false && value !== null && value !== undefined) {
      element.setAttribute(key === 'className' ? 'class' : key, String(value));
    }
  }
  append(element, children);
  return element;
}

export function append(parent: Node, children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
}

export function replaceChildren(parent: Element, ...children: Child[]): void {
  parent.replaceChildren();
  append(parent, children);
}

export function setText(element: Element, text: string): void {
  if (element.textContent !== text) element.textContent = text;
}

export function show(element: HTMLElement, visible: boolean): void {
  element.hidden = !visible;
}

// Copies text; the async clipboard first, the selection-based fallback where it is refused.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = h('textarea', { readonly: true, 'aria-hidden': 'true', className: 'offscreen' });
    area.value = text;
    document.body.append(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    return ok;
  }
}

// Short-lived feedback next to a button ("Copied").
export function flash(element: HTMLElement, text: string, ms = 2000): void {
  element.textContent = text;
  window.setTimeout(() => {
    if (element.textContent === text) element.textContent = '';
  }, ms);
}

export interface ConfirmOptions {
  title: string;
  body: Child[];
  confirmLabel: string;
  danger?: boolean;
}

// A modal confirmation. Enter confirms, Escape cancels; focus returns where it was.
export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  const previous = document.activeElement as HTMLElement | null;
  const confirm = h(
    'button',
    { type: 'submit', value: 'confirm', className: options.danger ? 'danger' : 'primary' },
    options.confirmLabel,
  );
  const cancel = h('button', { type: 'submit', value: 'cancel' }, 'Cancel');
  const titleId = `dialog-title-${Math.random().toString(36).slice(2)}`;
  const dialog = h(
    'dialog',
    { 'aria-labelledby': titleId },
    h(
      'form',
      { method: 'dialog' },
      h('h2', { id: titleId }, options.title),
      h('div', { className: 'dialog-body' }, ...options.body),
      h('div', { className: 'dialog-actions' }, cancel, confirm),
    ),
  );
  document.body.append(dialog);
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue === 'confirm');
      dialog.remove();
      previous?.focus();
    });
    dialog.showModal();
    // A risky action starts on Cancel, so a stray Enter never starts it.
    (options.danger ? cancel : confirm).focus();
  });
}

export function prefersDark(): boolean {
  return window.matchMedia('(prefers-color-scheme: dark)').matches;
}

export function onColorSchemeChange(handler: () => void): void {
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', handler);
}

export function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// Whether the page's engine has a font family: text in the family, with a fallback after it, is
// exactly as wide as the fallback alone only when the family is missing (two fallbacks, in case
// the family is as wide as one of them). Measured on a canvas, which lays nothing out.
function fontFamilyCheck(): ((family: string) => boolean) | null {
  const context = document.createElement('canvas').getContext('2d');
  if (!context) return null;
  const width = (family: string) => {
    context.font = `72px ${family}`;
    return context.measureText('mmmmmmmmmmlliWQ').width;
  };
  const fallbacks = ['monospace', 'serif'].map((fallback) => [fallback, width(fallback)] as const);
  return (family) => fallbacks.some(([fallback, alone]) => width(`${family}, ${fallback}`) !== alone);
}

// How long after the start a remembered font stack is checked again: once the start's own work
// is done (the first frame, the first board listing).
const FONT_RECHECK_MS = 1000;

// The page's web storage, where the engine gives it one: a value kept across starts, or none.
const keptAcrossStarts = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // Not kept: the next start checks again.
    }
  },
};

// Sets the font stack in a custom property of the page to what it draws with here: from its first
// family that is there (model/fonts.ts says why). What a start found is kept for the next, which
// uses it at once and checks again once it has started (a family installed meanwhile then takes
// over).
export function settleFontStack(property: string): void {
  const families = fontFamilies(cssVar(property));
  if (families.length < 2) return;
  const key = `font-stack ${property}`;
  const apply = (tail: readonly string[]) => {
    const style = document.documentElement.style;
    if (tail.length < families.length) style.setProperty(property, tail.join(', '));
    else style.removeProperty(property);
  };
  const check = () => {
    const installed = fontFamilyCheck();
    if (!installed) return;
    const tail = fromFirstInstalled(families, installed);
    apply(tail);
    keptAcrossStarts.set(key, rememberedText(families, tail));
  };
  const remembered = rememberedTail(families, keptAcrossStarts.get(key));
  if (remembered === null) return check();
  apply(remembered);
  setTimeout(check, FONT_RECHECK_MS);
}
