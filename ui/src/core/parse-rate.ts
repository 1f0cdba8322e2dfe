// How fast the page writes output into its terminal, measured on the writes
// themselves: the wall time from handing a write to the terminal to its
// parse callback, which includes whatever else the page's thread did
// meanwhile (frames, the highlighter, other tabs). A loaded machine shows
// here as a lower rate. What the page writes in a tenth of a second is the
// window it names to the back end's flow control (see BRIDGE.md), so a key
// such as Ctrl+C waits for at most about that much output still on the way.
// It is what the page can write, not what reached it: the waits for the next
// message are left out, since they are what a too small window itself causes
// (counted in, the rate is what the window lets through, and a window below
// the way's round trip shrinks itself to the floor).

/** Writes smaller than this say little about the rate (their time is mostly waiting for the next task). */
export const RATE_SAMPLE_MIN = 256 * 1024;

/** How long the page may stay behind its source, in milliseconds. */
export const BEHIND_MS = 100;

/** Weight of the newest sample in the running rate. */
const WEIGHT = 0.3;

export class ParseRate {
  /** Bytes per millisecond; 0 until a write large enough was measured. */
  #rate = 0;

  /** One write of `bytes` took `ms` from hand-over to its parse callback. */
  sample(bytes: number, ms: number): void {
    if (bytes < RATE_SAMPLE_MIN || !(ms > 0)) return;
    const rate = bytes / ms;
    this.#rate = this.#rate === 0 ? rate : this.#rate + WEIGHT * (rate - this.#rate);
  }

  /** Bytes per millisecond, 0 while unmeasured. */
  get rate(): number {
    return this.#rate;
  }

  /** What the page writes in BEHIND_MS, in whole bytes; 0 while unmeasured (the back end then keeps its marks). */
  window(): number {
    return Math.floor(this.#rate * BEHIND_MS);
  }
}
