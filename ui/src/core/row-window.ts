// Which rows of a long list of rows of one height a view draws: the rows in
// view and a margin on each side; where to scroll so that one row is seen
// whole; and where the list's keys move the selection. No DOM here.

/** Rows `first` up to but not including `end`. */
export interface RowSpan {
  readonly first: number;
  readonly end: number;
}

/** Where the list stands: its rows, their height, and the scrolled view. */
export interface RowView {
  readonly count: number;
  readonly rowPx: number;
  /** How far down the scrolled content the first row starts. */
  readonly offsetPx: number;
  readonly scrollTop: number;
  readonly viewPx: number;
}

const clamp = (n: number, low: number, high: number) => Math.max(low, Math.min(high, n));

/** The rows in view and `margin` rows more on each side, within the list. */
export function rowSpan(view: RowView, margin: number): RowSpan {
  const { count, rowPx } = view;
  if (count <= 0 || !(rowPx > 0)) return { first: 0, end: 0 };
  const top = view.scrollTop - view.offsetPx;
  const first = clamp(Math.floor(top / rowPx) - margin, 0, count);
  const end = clamp(Math.ceil((top + Math.max(0, view.viewPx)) / rowPx) + margin, first, count);
  return { first, end };
}

/**
 * The scroll position that shows row `index` whole, moving the view as
 * little as can be: the same position when the row is seen already.
 */
export function scrollToShow(view: RowView, index: number): number {
  const top = view.offsetPx + index * view.rowPx;
  const bottom = top + view.rowPx;
  // The first row shows the list's top edge too.
  if (top < view.scrollTop) return index === 0 ? 0 : top;
  if (bottom > view.scrollTop + view.viewPx) return Math.max(0, bottom - view.viewPx);
  return view.scrollTop;
}

/** The rows a page key moves by: a view's worth less one, so that one row stays in sight; at least one. */
export function pageRows(view: Pick<RowView, "rowPx" | "viewPx">): number {
  return view.rowPx > 0 ? Math.max(1, Math.floor(view.viewPx / view.rowPx) - 1) : 1;
}

/**
 * Where a key moves the selection in a list of `count` rows from row `at`
 * (-1 for none): the arrows by one, the page keys by `page`, Home and End
 * to the ends. Null for any other key, or an empty list.
 */
export function keyTarget(key: string, at: number, count: number, page: number): number | null {
  if (count <= 0) return null;
  const last = count - 1;
  switch (key) {
    case "ArrowDown":
      return at < 0 ? 0 : Math.min(last, at + 1);
    case "ArrowUp":
      return at < 0 ? 0 : Math.max(0, at - 1);
    case "PageDown":
      return at < 0 ? 0 : Math.min(last, at + page);
    case "PageUp":
      return at < 0 ? 0 : Math.max(0, at - page);
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return null;
  }
}
