// Runs of equal pixels, as the back end sends a remote desktop's rectangles:
// 32-bit words in the machine's byte order; a head word, then for a run
// (bit 31 set) the one pixel repeated `head & 0x7FFFFFFF` times, for a
// literal (bit 31 clear) that many pixels. The counts must fill the
// rectangle exactly; anything else is refused, whatever came before it.

/** Expands `runs` into `pixels` (one word per pixel); false when they do not fill it exactly. */
export function expandRuns(runs: Uint8Array, pixels: Uint32Array): boolean {
  if (runs.length % 4 !== 0) return false;
  const words =
    runs.byteOffset % 4 === 0
      ? new Uint32Array(runs.buffer, runs.byteOffset, runs.length / 4)
      : new Uint32Array(runs.slice().buffer);
  let at = 0;
  let filled = 0;
  while (at < words.length) {
    const head = words[at++]!;
    const count = head & 0x7fffffff;
    if (count === 0 || filled + count > pixels.length) return false;
    if (head >>> 31) {
      if (at >= words.length) return false;
      pixels.fill(words[at++]!, filled, filled + count);
    } else {
      if (at + count > words.length) return false;
      pixels.set(words.subarray(at, at + count), filled);
      at += count;
    }
    filled += count;
  }
  return filled === pixels.length;
}
