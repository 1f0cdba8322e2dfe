// The page's half of output flow control: what a view has consumed of a
// session's output (for a terminal: bytes xterm.js has written) is counted
// and acknowledged to the back end in batches, through the session's own
// event channel. The back end stops reading the session's source while too
// much is sent and unacknowledged, so a page that falls behind slows the
// source down instead of piling output up in memory.

/**
 * Units consumed before an acknowledgement goes out. It must stay well below
 * the back end's lowest low-water mark (1 MiB): a paused session resumes only once
 * the page has acknowledged down to that mark.
 */
export const ACK_BATCH = 128 * 1024;

/** Counts consumed units and hands them to `send` once a batch is full. */
export class AckBatcher {
  #pending = 0;

  constructor(
    private readonly send: (count: number) => void,
    private readonly batch: number = ACK_BATCH,
  ) {}

  /** `count` more units were consumed. */
  consumed(count: number): void {
    if (!(count > 0)) return;
    this.#pending += count;
    if (this.#pending < this.batch) return;
    const full = this.#pending;
    this.#pending = 0;
    this.send(full);
  }

  /** Consumed and not yet acknowledged (less than one batch). */
  get pending(): number {
    return this.#pending;
  }
}

/**
 * One chunk consumed by several parts of a view (a terminal tab: its
 * terminal and its session log): answers the callback each part calls when
 * it has taken the chunk; the chunk's `count` goes to `consumed` once all
 * `parts` have called it.
 */
export function consumedByAll(count: number, parts: number, consumed: (count: number) => void): () => void {
  let left = parts;
  return () => {
    left -= 1;
    if (left === 0) consumed(count);
  };
}
