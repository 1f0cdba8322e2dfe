// Frames of a terminal during a flood. The engine draws a frame between two
// of the terminal's parse slices whenever one is due, and a frame of a full
// screen of styled runs costs as much as parsing a megabyte of escape-heavy
// output. Nobody reads a flood as it scrolls by, so while output waits and
// is being parsed a frame asked for is drawn only once FLOOD_FRAME_BYTES
// more were parsed since the last (and FLOOD_FRAME_MS passed), or once
// FLOOD_FRAME_MAX_MS passed without one, so the screen still moves on a slow
// page. A flood counts as on until FLOOD_SETTLE_MS after it was last seen:
// the terminal runs dry for a moment whenever the next output is still on
// its way from the back end, and a frame drawn in each of those moments
// (a full screen of a redraw flood took 40-100 ms to paint at 118x35) kept
// the page from parsing what came meanwhile. Everything else (echo of a
// key, the cursor, a selection) is drawn at the next frame as before, and
// the last screen once the flood is over FLOOD_SETTLE_MS later at most.
// DOM-free: the view gives it the drawing, the flood test, the bytes parsed
// so far and the clock.

/** The least time between two frames while a flood is being written. */
export const FLOOD_FRAME_MS = 100;

/** Output parsed between two frames of a flood (a frame per 16 MiB: 4 per 64 MiB). */
export const FLOOD_FRAME_BYTES = 16 * 1024 * 1024;

/** The longest time without a frame during a flood. */
export const FLOOD_FRAME_MAX_MS = 1000;

/** How long a flood counts as on after it was last seen (see above). */
export const FLOOD_SETTLE_MS = 50;

/** Output waiting or being parsed, from which on the terminal counts as flooded. */
export const FLOOD_BACKLOG = 64 * 1024;

export interface PacerClock {
  now(): number;
  /** Runs `fn` after `ms`; answers a function that cancels it. */
  later(fn: () => void, ms: number): () => void;
}

export interface PacerLimits {
  interval: number;
  bytes: number;
  max: number;
  settle: number;
}

const LIMITS: PacerLimits = { interval: FLOOD_FRAME_MS, bytes: FLOOD_FRAME_BYTES, max: FLOOD_FRAME_MAX_MS, settle: FLOOD_SETTLE_MS };

export class FramePacer {
  #last = Number.NEGATIVE_INFINITY;
  #lastParsed = 0;
  /** When the flood was last seen on. */
  #floodSeen = Number.NEGATIVE_INFINITY;
  #cancel: (() => void) | null = null;

  constructor(
    private readonly draw: () => void,
    private readonly flooding: () => boolean,
    /** Bytes (or characters) the terminal has parsed so far, counting up. */
    private readonly parsed: () => number,
    private readonly clock: PacerClock,
    private readonly limits: PacerLimits = LIMITS,
  ) {}

  /** A frame is asked for: drawn now, or held while a flood is on and the last frame is recent. */
  request(): void {
    const now = this.clock.now();
    const since = now - this.#last;
    const due = !this.#flooded(now) || since >= this.limits.max ||
      (since >= this.limits.interval && this.parsed() - this.#lastParsed >= this.limits.bytes);
    if (due) {
      this.#release();
      return;
    }
    if (this.#cancel) return; // held already: this one goes along
    this.#hold(this.#last + this.limits.max - now);
  }

  /**
   * Nothing waits or is parsed: a held frame is drawn once the flood has
   * been off for FLOOD_SETTLE_MS (or at the longest wait, if sooner).
   */
  settle(): void {
    if (!this.#cancel) return;
    const now = this.clock.now();
    this.#floodSeen = now; // a frame is held only in a flood, which lasted until this write's end
    const left = Math.min(now + this.limits.settle, this.#last + this.limits.max) - now;
    if (left <= 0) {
      this.#release();
      return;
    }
    this.#cancel();
    this.#hold(left, () => {
      const at = this.clock.now();
      // Output came meanwhile: the flood goes on and the frame waits as before.
      if (this.#flooded(at) && at - this.#last < this.limits.max) this.#hold(this.#last + this.limits.max - at);
      else this.#pass();
    });
  }

  /** Whether a frame is being held. */
  get holding(): boolean {
    return this.#cancel !== null;
  }

  dispose(): void {
    this.#cancel?.();
    this.#cancel = null;
  }

  #flooded(now: number): boolean {
    if (this.flooding()) {
      this.#floodSeen = now;
      return true;
    }
    return now - this.#floodSeen < this.limits.settle;
  }

  /** Holds the frame asked for: after `ms`, `then` (drawing it by default). */
  #hold(ms: number, then: () => void = () => this.#pass()): void {
    this.#cancel = this.clock.later(() => {
      this.#cancel = null;
      then();
    }, ms);
  }

  #release(): void {
    this.#cancel?.();
    this.#cancel = null;
    this.#pass();
  }

  #pass(): void {
    this.#last = this.clock.now();
    this.#lastParsed = this.parsed();
    this.draw();
  }
}
