// How a session view hands the focus to its tab in the strip (its menu
// entry or button for the strip key): an event sent up from inside the
// view's block, which the tab manager takes.

export const FOCUS_STRIP_EVENT = "qarn-focus-strip";

/** Asks the tab manager to move the focus from the view holding `from` to the active tab. */
export function focusStrip(from: Element | null | undefined): void {
  from?.dispatchEvent(new CustomEvent(FOCUS_STRIP_EVENT, { bubbles: true }));
}
