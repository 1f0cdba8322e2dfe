// The window's own keys, the few that work wherever the focus is, a
// terminal or a remote desktop included (which take every other key):
// Ctrl+PageUp and Ctrl+PageDown switch to the previous or next session tab,
// and Ctrl+Shift+Tab moves the focus from a session to its tab in the strip.
// A terminal program never sees Ctrl+Shift+Tab: a terminal sends it as
// Shift+Tab. No DOM here.

export type SessionKey = "previous" | "next" | "strip";

/** The parts of a key event that decide. */
export interface KeyChord {
  readonly key: string;
  readonly code: string;
  readonly ctrlKey: boolean;
  readonly shiftKey: boolean;
  readonly altKey: boolean;
  readonly metaKey: boolean;
}

/** How the strip key is written in menus and tooltips. */
export const STRIP_SHORTCUT = "Ctrl+Shift+Tab";

// The key by its value, or by its position where WebKitGTK has no value for
// it: Shift+Tab is X's ISO_Left_Tab, which it reports as "Unidentified".
const is = (event: KeyChord, name: string) => event.key === name || (event.key === "Unidentified" && event.code === name);

/** What a key press asks of the window, or null for a key that is not the window's. */
export function sessionKey(event: KeyChord): SessionKey | null {
  if (!event.ctrlKey || event.altKey || event.metaKey) return null;
  if (!event.shiftKey && is(event, "PageUp")) return "previous";
  if (!event.shiftKey && is(event, "PageDown")) return "next";
  if (event.shiftKey && is(event, "Tab")) return "strip";
  return null;
}

/** The index `step` places from `at` in a list of `count`, wrapping around at both ends. */
export function stepIndex(at: number, step: number, count: number): number {
  if (count <= 0) return -1;
  return (((at + step) % count) + count) % count;
}

/**
 * The scroll offset of a strip `width` wide, now at `scroll`, that shows an
 * item at `start` (in content coordinates) `size` wide: unchanged when the
 * item is in view, else the least move that brings it in, in whole pixels
 * that leave none of it out; an item wider than the strip is shown from its
 * start.
 */
export function revealScroll(scroll: number, width: number, start: number, size: number): number {
  if (start < scroll || size >= width) return Math.floor(start);
  if (start + size > scroll + width) return Math.ceil(start + size - width);
  return scroll;
}
