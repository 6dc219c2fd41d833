// WebKitGTK looks every family of a font stack up through fontconfig anew for each size and
// weight it draws, until it finds one that is there, and a family that is missing costs as much
// as one that is not. Families that a machine lacks are therefore best known once: the stack
// that starts at the first family that is there draws exactly the same (those before it are
// never drawn), and each size and weight then costs one lookup.

const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy']);

// The families of a CSS font-family value, as written (quotes kept).
export function fontFamilies(stack: string): string[] {
  return stack
    .split(',')
    .map((family) => family.trim())
    .filter((family) => family !== '');
}

// The stack from its first family that `installed` finds (a generic one always is); the whole
// stack when none is.
export function fromFirstInstalled(families: readonly string[], installed: (family: string) => boolean): string[] {
  const first = families.findIndex((family) => GENERIC.has(family.toLowerCase()) || installed(family));
  return first === -1 ? [...families] : families.slice(first);
}

// What a start settled a stack to, for the next start: the stack and the tail it kept.
export function rememberedText(families: readonly string[], kept: readonly string[]): string {
  return JSON.stringify({ stack: families, kept });
}

// The tail kept for this stack by an earlier start; null when none was, when it was for another
// stack (the page's styles changed since) or is not a tail of this one.
export function rememberedTail(families: readonly string[], text: string | null): string[] | null {
  let remembered: unknown;
  try {
    remembered = JSON.parse(text ?? 'null');
  } catch {
    return null;
  }
  const { stack, kept } = (remembered ?? {}) as { stack?: unknown; kept?: unknown };
  const sameStack = Array.isArray(stack) && stack.length === families.length && stack.every((f, i) => f === families[i]);
  if (!sameStack || !Array.isArray(kept) || kept.length === 0 || kept.length > families.length) return null;
  const tail = families.slice(families.length - kept.length);
  return kept.every((f, i) => f === tail[i]) ? tail : null;
}
