// Frames of a terminal during a flood. The engine draws a frame between two
// of the terminal's parse slices whenever one is due, and a frame of a full
// screen of styled runs costs as much as parsing a megabyte of escape-heavy
// output. While output waits and is being parsed nobody reads the screen
// faster than about ten times a second, so a frame asked for then waits
// until FLOOD_FRAME_MS after the last, or longer where frames are dear (a
// loaded machine draws a frame in 100 ms and more): the frames of a flood
// take at most a fifth of the page's time. Everything else (echo of a key,
// the cursor, a selection, the last screen once the flood is over) is drawn
// at the next frame as before. DOM-free: the view gives it the drawing, the
// flood test, the clock and the cost of each frame drawn.

/** The least time between two frames while a flood is being written. */
export const FLOOD_FRAME_MS = 100;

/** The longest wait between two frames of a flood, however dear they are. */
export const FLOOD_FRAME_MAX_MS = 500;

/** During a flood, the time between two frames is at least this many times a frame's cost. */
const COST_SHARE = 5;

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
  /** A frame's drawing time, running (ms). */
  #cost = 0;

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
    const gap = Math.min(FLOOD_FRAME_MAX_MS, Math.max(this.interval, COST_SHARE * this.#cost));
    const wait = this.#last + gap - now;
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

  /** A frame took `ms` to draw. */
  drawn(ms: number): void {
    if (!(ms >= 0)) return;
    this.#cost = this.#cost === 0 ? ms : this.#cost + 0.25 * (ms - this.#cost);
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
