// Frames of a terminal during a flood. The engine draws a frame between two
// of the terminal's parse slices whenever one is due, and a frame of a full
// screen of styled runs costs as much as parsing a megabyte of escape-heavy
// output. While output waits and is being parsed nobody reads the screen
// faster than about ten times a second, so a frame asked for then waits
// until FLOOD_FRAME_MS after the last; everything else (echo of a key, the
// cursor, a selection, the last screen once the flood is over) is drawn at
// the next frame as before. DOM-free: the view gives it the drawing, the
// flood test and the clock.

/** The least time between two frames while a flood is being written. */
export const FLOOD_FRAME_MS = 100;

/** Output waiting or being parsed, from which on the terminal counts as flooded. */
export const FLOOD_BACKLOG = 64 * 1024;

export interface PacerClock {
  now(): number;
  /** Runs `fn` after `ms`; answers a function that cancels it. */
  later(fn: () => void, ms: number): () => void;
}

export class FramePacer {
  #last = Number.NEGATIVE_INFINITY;
  #cancel: (() => void) | null = null;

  constructor(
    private readonly draw: () => void,
    private readonly flooding: () => boolean,
    private readonly clock: PacerClock,
    private readonly interval: number = FLOOD_FRAME_MS,
  ) {}

  /** A frame is asked for: drawn now, or held while a flood is on and the last frame is recent. */
  request(): void {
    if (this.#cancel) return; // one is held already and takes this one along
    const now = this.clock.now();
    const wait = this.#last + this.interval - now;
    if (wait <= 0 || !this.flooding()) {
      this.#pass(now);
      return;
    }
    this.#cancel = this.clock.later(() => {
      this.#cancel = null;
      this.#pass(this.clock.now());
    }, wait);
  }

  /** The flood is over (nothing waits or is parsed): a held frame is drawn now. */
  settle(): void {
    if (!this.#cancel) return;
    this.#cancel();
    this.#cancel = null;
    this.#pass(this.clock.now());
  }

  /** Whether a frame is being held. */
  get holding(): boolean {
    return this.#cancel !== null;
  }

  dispose(): void {
    this.#cancel?.();
    this.#cancel = null;
  }

  #pass(now: number): void {
    this.#last = now;
    this.draw();
  }
}
