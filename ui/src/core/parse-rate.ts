// How fast the page parses output in its terminal, measured on its large
// writes themselves: each write's own parse, from the moment the terminal
// takes it up to its callback (see WriteHooks.parsed). What the page parses
// in BEHIND_MS is the window it names to the back end's flow control (see
// BRIDGE.md): after a key such as Ctrl+C the page has nothing to do but
// parse what is in front of the key's echo (frames are held during a flood),
// so the key waits for about that long at most.
// The waits between writes are left out: the page's thread spends them on
// frames, on the next messages and on other tabs, and how much it spends
// there follows from the window itself. Counted in, the rate was what the
// window let through, and a window below the way's round trip shrank
// itself: a redraw flood at 118x35 named 1-2 MiB (the back end's floor) and
// ran dry at every refill.

/** Writes smaller than this say little about the rate (their time is mostly the clock's granularity). */
export const RATE_SAMPLE_MIN = 256 * 1024;

/**
 * How long the page may stay behind its source, in milliseconds of parsing:
 * enough output on the way that the page's writes are large and the refill
 * after an acknowledgement comes before the page runs dry.
 */
export const BEHIND_MS = 250;

/** Weight of the newest sample in the running rate. */
const WEIGHT = 0.3;

export class ParseRate {
  /** Bytes per millisecond; 0 until a write large enough was measured. */
  #rate = 0;

  /** One write of `bytes` took `ms` to parse. */
  sample(bytes: number, ms: number): void {
    if (bytes < RATE_SAMPLE_MIN || !(ms > 0)) return;
    const rate = bytes / ms;
    this.#rate = this.#rate === 0 ? rate : this.#rate + WEIGHT * (rate - this.#rate);
  }

  /** Bytes per millisecond, 0 while unmeasured. */
  get rate(): number {
    return this.#rate;
  }

  /** What the page parses in BEHIND_MS, in whole bytes; 0 while unmeasured (the back end then keeps its marks). */
  window(): number {
    return Math.floor(this.#rate * BEHIND_MS);
  }
}
