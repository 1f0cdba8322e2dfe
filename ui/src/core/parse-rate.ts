// How fast the page consumes a session's output while it keeps coming: the
// bytes its terminal has parsed over the wall time since the run began,
// waits for the next message included. The page may parse a write far
// faster than output reaches it: on a busy machine the back end's reader,
// the shell's thread and WebKit's messages deliver less than the terminal
// could parse, the terminal then waits between writes, and whatever was
// sent beyond what it consumes in a tenth of a second waits on the way, in
// front of a key such as Ctrl+C. What the page consumes in a tenth of a
// second is the window it names to the back end's flow control (see
// BRIDGE.md): while the source outruns the page, that much is on the way,
// and the key waits about that long. A window of less than the way's own
// round trip would slow a fast source down, and the next measurement would
// show it: so the rate is that of runs of output, ended by a pause of the
// source (RATE_GAP_MS), never by the page's own waits.

/** Runs are measured in samples of at least this many bytes. */
export const RATE_SAMPLE_MIN = 256 * 1024;

/**
 * No output for this long ends a run: the source paused (a prompt, a user
 * reading), which says nothing of how fast the page takes output.
 */
export const RATE_GAP_MS = 250;

/** How long the page may stay behind its source, in milliseconds. */
export const BEHIND_MS = 100;

/** Weight of the newest sample in the running rate. */
const WEIGHT = 0.3;

export class ParseRate {
  /** Bytes per millisecond; 0 until a sample was taken. */
  #rate = 0;
  /** When the sample being gathered began, and its bytes; from < 0: none. */
  #from = -1;
  #bytes = 0;
  /** When the last write was parsed. */
  #last = -1;

  /** A write of `bytes`, handed to the terminal at `start`, was parsed at `end` (milliseconds). */
  sample(bytes: number, start: number, end: number): void {
    if (!(bytes > 0) || !(end >= start)) return;
    if (this.#from < 0 || start - this.#last > RATE_GAP_MS) {
      this.#from = start;
      this.#bytes = 0;
    }
    this.#bytes += bytes;
    this.#last = end;
    const ms = end - this.#from;
    if (this.#bytes < RATE_SAMPLE_MIN || !(ms > 0)) return;
    const rate = this.#bytes / ms;
    this.#rate = this.#rate === 0 ? rate : this.#rate + WEIGHT * (rate - this.#rate);
    this.#from = end;
    this.#bytes = 0;
  }

  /** Bytes per millisecond, 0 while unmeasured. */
  get rate(): number {
    return this.#rate;
  }

  /** What the page consumes in BEHIND_MS, in whole bytes; 0 while unmeasured (the back end then keeps its marks). */
  window(): number {
    return Math.floor(this.#rate * BEHIND_MS);
  }
}
