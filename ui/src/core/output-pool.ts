// Buffers for the highlighted copies of session output. A flood hands the
// terminal a new copy of about a megabyte for nearly every chunk that gets
// colour, and the page's collector pays for each; the terminal view gives a
// copy back once the terminal has parsed it, and the next chunk is written
// into it.

import { JOIN_LIMIT } from "./write-queue.js";

/** Spare buffers kept, and the largest one kept: a joined write of a flood with its room (see take). */
const KEEP = 4;
const LARGEST = JOIN_LIMIT + (JOIN_LIMIT >> 3);

export class OutputPool {
  readonly #spare: ArrayBuffer[] = [];

  /** A buffer of exactly `size` bytes: the smallest spare one large enough, if any. */
  take = (size: number): Uint8Array => {
    let best = -1;
    for (let i = 0; i < this.#spare.length; i++) {
      const length = this.#spare[i]!.byteLength;
      if (length >= size && (best < 0 || length < this.#spare[best]!.byteLength)) best = i;
    }
    if (best >= 0) return new Uint8Array(this.#spare.splice(best, 1)[0]!, 0, size);
    // Room for a few more colour sequences, so the next chunk of about the same size fits.
    return new Uint8Array(new ArrayBuffer(size + (size >> 3)), 0, size);
  };

  /** A buffer from take() that nothing reads any more; with the pool full, it takes the place of a smaller one. */
  give(bytes: Uint8Array): void {
    const buffer = bytes.buffer as ArrayBuffer;
    if (buffer.byteLength > LARGEST || this.#spare.includes(buffer)) return;
    if (this.#spare.length < KEEP) {
      this.#spare.push(buffer);
      return;
    }
    let smallest = 0;
    for (let i = 1; i < this.#spare.length; i++) if (this.#spare[i]!.byteLength < this.#spare[smallest]!.byteLength) smallest = i;
    if (this.#spare[smallest]!.byteLength < buffer.byteLength) this.#spare[smallest] = buffer;
  }

  /** Spare buffers held (for tests). */
  get spare(): number {
    return this.#spare.length;
  }
}
