// The order of the tabs and which one is active: adding activates the new
// tab; closing the active tab activates the one that moves into its place,
// or the last one, or none. No DOM here.

export class TabList<T> {
  #items: T[] = [];
  #active: T | null = null;

  get items(): readonly T[] {
    return this.#items;
  }

  get active(): T | null {
    return this.#active;
  }

  add(item: T): void {
    this.#items.push(item);
    this.#active = item;
  }

  /** Makes a listed item active; answers whether it is listed. */
  activate(item: T): boolean {
    if (!this.#items.includes(item)) return false;
    this.#active = item;
    return true;
  }

  /**
   * Removes an item. Answers what must be activated now: the item at its
   * place (or the last one) when it was active, null when none is left,
   * undefined when the active item did not change.
   */
  remove(item: T): T | null | undefined {
    const at = this.#items.indexOf(item);
    if (at < 0) return undefined;
    this.#items.splice(at, 1);
    if (this.#active !== item) return undefined;
    this.#active = this.#items[Math.min(at, this.#items.length - 1)] ?? null;
    return this.#active;
  }

  /** Every item but the given one, in order. */
  others(item: T): T[] {
    return this.#items.filter((i) => i !== item);
  }
}
