import { describe, expect, it } from 'vitest';
import { BuiltOnDemand } from '../src/model/builtOnDemand';

// Items named by letter; `log` records each making and where it was placed.
function letters(names: string[]) {
  const log: string[] = [];
  const items = new BuiltOnDemand(
    names.map((name) => () => {
      log.push(`make ${name}`);
      return { name };
    }),
    (item, before) => log.push(`place ${item.name} before ${before?.name ?? 'end'}`),
  );
  return { items, log };
}

describe('items built on demand', () => {
  it('makes an item once, when first asked for', () => {
    const { items, log } = letters(['a', 'b', 'c']);
    expect(log).toEqual([]);
    const b = items.get(1);
    expect(items.get(1)).toBe(b);
    expect(log).toEqual(['make b', 'place b before end']);
    expect(items.madeSoFar()).toEqual([{ name: 'b' }]);
  });

  it('makes the rest in order, each placed before the next one made so far', () => {
    const { items, log } = letters(['a', 'b', 'c', 'd']);
    const c = items.get(2);
    log.length = 0;
    const all = items.makeAll();
    expect(all[2]).toBe(c);
    expect(all.map((item) => item.name)).toEqual(['a', 'b', 'c', 'd']);
    expect(log).toEqual(['make a', 'place a before c', 'make b', 'place b before c', 'make d', 'place d before end']);
    expect(items.madeSoFar()).toEqual(all);
  });

  it('refuses an index it has no maker for', () => {
    expect(() => letters(['a']).items.get(1)).toThrow(RangeError);
  });
});
