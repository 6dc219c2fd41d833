// Items made only when first needed, or all at once when the time has come (the app's screens:
// the one shown first is built at once, the others after the first frame). Each is made once;
// `placed` hears of each as it is made, with the next one in order already made (null when none
// is), so that what shows them keeps their order whatever order they are made in.
export class BuiltOnDemand<T> {
  private readonly made: (T | undefined)[];

  constructor(
    private readonly makers: readonly (() => T)[],
    private readonly placed: (item: T, before: T | null) => void = () => {},
  ) {
    this.made = makers.map(() => undefined);
  }

  get(index: number): T {
    const existing = this.made[index];
    if (existing !== undefined) return existing;
    const make = this.makers[index];
    if (!make) throw new RangeError(`no item ${index}`);
    const item = make();
    this.made[index] = item;
    this.placed(item, this.made.slice(index + 1).find((other) => other !== undefined) ?? null);
    return item;
  }

  // Makes those not made yet, in order.
  makeAll(): T[] {
    return this.makers.map((_, index) => this.get(index));
  }

  // Those made so far, in order.
  madeSoFar(): T[] {
    return this.made.filter((item): item is T => item !== undefined);
  }
}
