// A view built on its first use: the page's start sequence creates the
// holder, the view's DOM and its start-up work wait until someone needs it.

export interface Lazy<T> {
  /** The view, built now if this is its first use. */
  get(): T;
  /** The view if it was built, null before: for calls that only matter to a built view. */
  ifBuilt(): T | null;
}

/**
 * `build` makes the view; `ready`, when given, runs once right after it, with
 * the view already held, so that the steps that finish it may ask for it.
 */
export function lazy<T>(build: () => T, ready?: (value: T) => void): Lazy<T> {
  let value: T | null = null;
  let building = false;
  return {
    get() {
      if (value !== null) return value;
      // A view whose construction asks for itself would be built twice.
      if (building) throw new Error("a lazy view was asked for while being built");
      building = true;
      try {
        value = build();
      } finally {
        building = false;
      }
      ready?.(value);
      return value;
    },
    ifBuilt: () => value,
  };
}
