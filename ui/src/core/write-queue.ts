// What a terminal view hands its terminal, one write at a time. xterm.js
// parses its writes in slices and gives the page's thread back between two
// writes once a slice has run for a few milliseconds; each time it does, the
// page draws a frame if one is due, and a frame of a full terminal costs
// about as much as parsing a large message. Output that arrives while the
// terminal is busy therefore waits here and goes in as one write once the
// terminal has parsed the last: the faster the source, the longer the
// slices and the fewer the frames; output that comes in a trickle (typing,
// a prompt) still goes in at once.

import type { OutputPool } from "./output-pool.js";

/** The terminal, as the queue uses it: `done` runs once `data` is parsed. */
export interface TerminalSink {
  write(data: string | Uint8Array, done: () => void): void;
}

export interface QueuedWrite {
  data: string | Uint8Array;
  /** Runs once the terminal has parsed `data` (and everything before it). */
  done?: () => void;
  /** A pool buffer holding `data`, given back once nothing reads it. */
  spare?: Uint8Array;
}

/**
 * Output joined into one write: at most this many bytes (a larger message
 * goes in alone). The sessions' flow control keeps up to 12 MiB on the way,
 * so a write of a flood takes what arrived while the last was parsed; the
 * bound keeps a write of escape-heavy output to about a fifth of a second.
 */
export const JOIN_LIMIT = 6 * 1024 * 1024;

/** What the view learns from the queue: each write's parse time, and when nothing is left. */
export interface WriteHooks {
  now?: () => number;
  /**
   * A write of `size` bytes or characters took `ms` to parse: from the
   * moment the terminal took it up (an empty write handed just before it is
   * called back then) to its own callback, so the waits for the terminal's
   * next slice (frames, other messages, other tabs) are not part of it.
   * NaN without a clock.
   */
  parsed?: (size: number, ms: number) => void;
  /** Everything handed on is parsed and nothing waits. */
  idle?: () => void;
  /**
   * The terminal is out of sight: its writes go in pieces of at most
   * BACKGROUND_PIECE, one per turn of the page (see there); `parsed` then
   * gets NaN for the time (the turns between the pieces are not parse time).
   */
  background?: () => boolean;
}

/**
 * A terminal parses each write it is given in one go, and a joined write of
 * a flood takes a fifth of a second: in a tab out of sight it would keep
 * the visible tab's echo waiting that long, behind every flooded tab. Out
 * of sight a write goes in pieces of this many bytes, the next one handed
 * only in a later turn of the page, so the visible tab's output waits for at
 * most one piece (a millisecond or two) of each tab behind it.
 */
export const BACKGROUND_PIECE = 64 * 1024;

/** Handled entries dropped from the front of the queue past this many. */
const COMPACT_AT = 4096;

export class WriteQueue {
  /** Handed to the terminal and not yet parsed, in bytes or characters. */
  #parsing = 0;
  #busy = false;
  /** Of what waits here, in bytes or characters. */
  #queued = 0;
  readonly #waiting: QueuedWrite[] = [];
  #at = 0;
  #dropped = false;

  constructor(
    private readonly sink: TerminalSink,
    private readonly pool: OutputPool,
    private readonly limit: number = JOIN_LIMIT,
    private readonly hooks: WriteHooks = {},
  ) {}

  push(item: QueuedWrite): void {
    if (this.#busy) {
      this.#waiting.push(item);
      this.#queued += item.data.length;
    } else this.#hand([item]);
  }

  /** Handed to the terminal and not parsed, with what waits here. */
  get backlog(): number {
    return this.#parsing + this.#queued;
  }

  /** Drops what waits (the view is going away), and the rest of a write going in pieces; their callbacks never run. */
  clear(): void {
    this.#dropped = true;
    this.#waiting.length = 0;
    this.#at = 0;
    this.#queued = 0;
  }

  #hand(items: QueuedWrite[]): void {
    const single = items.length === 1 ? items[0]! : null;
    let joined: Uint8Array | null = null;
    if (!single) {
      joined = this.#join(items);
      for (const item of items) if (item.spare) this.pool.give(item.spare);
    }
    const data = single ? single.data : joined!;
    this.#busy = true;
    this.#parsing += data.length;
    const finished = (ms: number) => {
      this.hooks.parsed?.(data.length, ms);
      this.#parsing -= data.length;
      this.#busy = false;
      if (single?.spare) this.pool.give(single.spare);
      if (joined) this.pool.give(joined);
      for (const item of items) item.done?.();
      this.#next();
    };
    if (typeof data !== "string" && data.length > BACKGROUND_PIECE && this.hooks.background?.()) {
      this.#piece(data, 0, () => finished(Number.NaN));
      return;
    }
    const now = this.hooks.now;
    let from = 0;
    if (now && this.hooks.parsed) this.sink.write("", () => (from = now()));
    this.sink.write(data, () => finished(now ? now() - from : Number.NaN));
  }

  /** Hands `data` from `at` on in pieces, each in a later turn than the last one's parse; then `finished`. */
  #piece(data: Uint8Array, at: number, finished: () => void): void {
    const end = Math.min(at + BACKGROUND_PIECE, data.length);
    this.sink.write(data.subarray(at, end), () => {
      if (end === data.length) return finished();
      // Handed from within this callback, the piece would be parsed in the same turn.
      void Promise.resolve().then(() => {
        if (!this.#dropped) this.#piece(data, end, finished);
      });
    });
  }

  #join(items: QueuedWrite[]): Uint8Array {
    let total = 0;
    for (const item of items) total += item.data.length;
    const out = this.pool.take(total);
    let at = 0;
    for (const { data } of items) {
      if (typeof data === "string") continue; // only empty texts are joined
      out.set(data, at);
      at += data.length;
    }
    return out;
  }

  /** Hands on what waits, joined: binary output (and empty markers) up to the limit; a text goes alone. */
  #next(): void {
    if (this.#busy || this.#at === this.#waiting.length) {
      this.#compact();
      if (!this.#busy) this.hooks.idle?.();
      return;
    }
    const group: QueuedWrite[] = [];
    let size = 0;
    while (this.#at < this.#waiting.length) {
      const item = this.#waiting[this.#at]!;
      const text = typeof item.data === "string" && item.data.length > 0;
      if (group.length > 0 && (text || size + item.data.length > this.limit)) break;
      group.push(item);
      size += item.data.length;
      this.#queued -= item.data.length;
      this.#at++;
      if (text) break;
    }
    this.#compact();
    this.#hand(group);
  }

  #compact(): void {
    if (this.#at === this.#waiting.length || this.#at >= COMPACT_AT) {
      this.#waiting.splice(0, this.#at);
      this.#at = 0;
    }
  }
}
