import { describe, expect, it } from 'vitest';
import { fontFamilies, fromFirstInstalled, rememberedTail, rememberedText } from '../src/model/fonts';

const stack = fontFamilies(`system-ui, 'Segoe UI', Cantarell, 'DejaVu Sans', sans-serif`);

describe('font stacks', () => {
  it('reads the families as written, quotes kept', () => {
    expect(stack).toEqual(['system-ui', "'Segoe UI'", 'Cantarell', "'DejaVu Sans'", 'sans-serif']);
    expect(fontFamilies('')).toEqual([]);
    expect(fontFamilies(' "A B" ,,mono ')).toEqual(['"A B"', 'mono']);
  });

  // What the machine has, the stack kept, and the families looked up (none after the first found;
  // the generic family never).
  const machines: [string, string[], string[], string[]][] = [
    ['the first family is there', ['system-ui', 'Cantarell', "'DejaVu Sans'"], stack, ['system-ui']],
    ['only a later one is', ["'DejaVu Sans'"], ["'DejaVu Sans'", 'sans-serif'], stack.slice(0, 4)],
    ['a middle one and a later one are', ['Cantarell', "'DejaVu Sans'"], stack.slice(2), stack.slice(0, 3)],
    ['none is: the generic family is always there', [], ['sans-serif'], stack.slice(0, 4)],
  ];
  it.each(machines)('starts at the first family that is there: %s', (_, installed, expected, lookedUp) => {
    const asked: string[] = [];
    expect(fromFirstInstalled(stack, (family) => (asked.push(family), installed.includes(family)))).toEqual(expected);
    expect(asked).toEqual(lookedUp);
  });

  it('keeps a stack with no family there and no generic one whole', () => {
    expect(fromFirstInstalled(['A', 'B'], () => false)).toEqual(['A', 'B']);
    expect(fromFirstInstalled(['A', 'Serif'], () => false)).toEqual(['Serif']);
  });
});

describe('the stack a start settled, for the next', () => {
  const tail = ["'DejaVu Sans'", 'sans-serif'];
  const cases: [string, string | null, string[] | null][] = [
    ['what the last start kept', rememberedText(stack, tail), tail],
    ['the whole stack', rememberedText(stack, stack), stack],
    ['nothing kept yet', null, null],
    ['for another stack (the styles changed)', rememberedText(['Cantarell', 'sans-serif'], ['sans-serif']), null],
    ['not a tail of the stack', JSON.stringify({ stack, kept: ['Comic Sans', 'sans-serif'] }), null],
    ['an empty tail', JSON.stringify({ stack, kept: [] }), null],
    ['not JSON', 'font-stack', null],
    ['JSON of another shape', '[1, 2]', null],
  ];
  it.each(cases)('%s', (_, text, expected) => {
    expect(rememberedTail(stack, text)).toEqual(expected);
  });
});
