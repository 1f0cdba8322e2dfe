// Frames of a terminal during a flood. The engine draws a frame between two
// of the terminal's parse slices whenever one is due, and a frame of a full
// screen of styled runs costs as much as parsing a megabyte of escape-heavy
// output. Nobody reads a flood as it scrolls by, so while output waits and
// is being parsed a frame asked for is drawn only once FLOOD_FRAME_BYTES
// more were parsed since the last (and FLOOD_FRAME_MS passed), or once
// FLOOD_FRAME_MAX_MS passed without one, so the screen still moves on a slow
// page. Everything else (echo of a key, the cursor, a selection) is drawn at
// the next frame as before. When everything is parsed, the held frame waits
// FLOOD_SETTLE_MS more: during a flood the terminal runs dry whenever it has
// parsed faster than the next output arrived, and a frame drawn then holds
// up the output that arrives while it is drawn; once that time passes with
// nothing new, the flood is over and its last screen is drawn.
// DOM-free: the view gives it the drawing, the flood test, the bytes parsed
// so far and the clock.

/** The least time between two frames while a flood is being written. */
export const FLOOD_FRAME_MS = 100;

/** Output parsed between two frames of a flood (a frame per 8 MiB: 8 per 64 MiB). */
export const FLOOD_FRAME_BYTES = 8 * 1024 * 1024;

/** The longest time without a frame during a flood. */
export const FLOOD_FRAME_MAX_MS = 1000;

/** How long a held frame waits once everything is parsed, for the flood's next output. */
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
  /** 0: a held frame is drawn as soon as everything is parsed. */
  settle: number;
}

const LIMITS: PacerLimits = { interval: FLOOD_FRAME_MS, bytes: FLOOD_FRAME_BYTES, max: FLOOD_FRAME_MAX_MS, settle: FLOOD_SETTLE_MS };

export class FramePacer {
  #last = Number.NEGATIVE_INFINITY;
  #lastParsed = 0;
  #cancel: (() => void) | null = null;
  /** Whether the held frame's timer is the settling one (else the longest wait's). */
  #settling = false;
  /** The limits in use (benchmarks change them on a running pacer). */
  readonly limits: PacerLimits;

  constructor(
    private readonly draw: () => void,
    private readonly flooding: () => boolean,
    /** Bytes (or characters) the terminal has parsed so far, counting up. */
    private readonly parsed: () => number,
    private readonly clock: PacerClock,
    limits: PacerLimits = LIMITS,
  ) {
    this.limits = { ...limits };
  }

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
    if (this.#cancel && !this.#settling) return; // held already: this one goes along
    // More of the flood came while the held frame settled: it waits as any held frame.
    this.#hold(this.#last + this.limits.max - now, false);
  }

  /**
   * Everything is parsed and nothing waits: a held frame is drawn once
   * nothing more arrives for the settling time (at once without one), or at
   * the longest wait if that is sooner.
   */
  settle(): void {
    if (!this.#cancel) return;
    const settle = this.limits.settle;
    const left = this.#last + this.limits.max - this.clock.now();
    if (settle <= 0 || left <= 0) this.#release();
    else if (!this.#settling) this.#hold(Math.min(settle, left), true);
  }

  /** Whether a frame is being held. */
  get holding(): boolean {
    return this.#cancel !== null;
  }

  dispose(): void {
    this.#cancel?.();
    this.#cancel = null;
    this.#settling = false;
  }

  #hold(ms: number, settling: boolean): void {
    this.#cancel?.();
    this.#settling = settling;
    this.#cancel = this.clock.later(() => {
      this.#cancel = null;
      this.#settling = false;
      this.#pass();
    }, ms);
  }

  #release(): void {
    this.#cancel?.();
    this.#cancel = null;
    this.#settling = false;
    this.#pass();
  }

  #pass(): void {
    this.#last = this.clock.now();
    this.#lastParsed = this.parsed();
    this.draw();
  }
}
