// Frames of a terminal during a flood. The engine draws a frame between two
// of the terminal's parse slices whenever one is due, and a frame of a full
// screen of styled runs costs as much as parsing a megabyte of escape-heavy
// output. Nobody reads a flood as it scrolls by, so while output waits and
// is being parsed a frame asked for is drawn only once FLOOD_FRAME_BYTES
// more were parsed since the last (and FLOOD_FRAME_MS passed), or once
// FLOOD_FRAME_MAX_MS passed without one, so the screen still moves on a slow
// page. Everything else (echo of a key, the cursor, a selection, the last
// screen once the flood is over) is drawn at the next frame as before.
// DOM-free: the view gives it the drawing, the flood test, the bytes parsed
// so far and the clock.

/** The least time between two frames while a flood is being written. */
export const FLOOD_FRAME_MS = 100;

/** Output parsed between two frames of a flood (a frame per 8 MiB: 8 per 64 MiB). */
export const FLOOD_FRAME_BYTES = 8 * 1024 * 1024;

/** The longest time without a frame during a flood. */
export const FLOOD_FRAME_MAX_MS = 1000;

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
}

const LIMITS: PacerLimits = { interval: FLOOD_FRAME_MS, bytes: FLOOD_FRAME_BYTES, max: FLOOD_FRAME_MAX_MS };

export class FramePacer {
  #last = Number.NEGATIVE_INFINITY;
  #lastParsed = 0;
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
    const due = !this.flooding() || since >= this.limits.max ||
      (since >= this.limits.interval && this.parsed() - this.#lastParsed >= this.limits.bytes);
    if (due) {
      this.#release();
      return;
    }
    if (this.#cancel) return; // held already: this one goes along
    this.#cancel = this.clock.later(() => {
      this.#cancel = null;
      this.#pass();
    }, this.#last + this.limits.max - now);
  }

  /** The flood is over (nothing waits or is parsed): a held frame is drawn now. */
  settle(): void {
    if (this.#cancel) this.#release();
  }

  /** Whether a frame is being held. */
  get holding(): boolean {
    return this.#cancel !== null;
  }

  dispose(): void {
    this.#cancel?.();
    this.#cancel = null;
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
