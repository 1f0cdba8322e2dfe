// xterm.js asks its renderer to redraw the selection each time the buffer
// scrolls, whether or not anything is selected, and the DOM renderer answers
// by drawing every row at once, outside the frames the pacer allows: during a
// flood that scrolls, a fifth of the page's time went to these redraws and
// the layout and paint after each. A redraw from nothing selected to nothing
// selected changes nothing on the screen, so it stops here; any other (a new
// selection, one that moved, one that went away) goes on.

export type SelectionPoint = [number, number] | undefined;

/** The part of xterm.js's render service that takes selection redraws (not public: checked before use). */
export interface SelectionRedraws {
  handleSelectionChanged(start: SelectionPoint, end: SelectionPoint, columnSelectMode: boolean): void;
}

/** Drops `service`'s selection redraws that go from no selection to no selection; false if it has no such method. */
export function skipEmptySelectionRedraws(service: Partial<SelectionRedraws> | undefined): boolean {
  const handle = service?.handleSelectionChanged;
  if (!service || typeof handle !== "function") return false;
  // What the renderer was last told: nothing selected when the terminal starts.
  let drawn = false;
  service.handleSelectionChanged = (start, end, columnSelectMode) => {
    const selected = start !== undefined && end !== undefined;
    if (!selected && !drawn) return;
    drawn = selected;
    handle.call(service, start, end, columnSelectMode);
  };
  return true;
}
