// A long list drawn windowed: a sizer as tall as every row together holds
// only the rows in view and a margin, each placed at its own height. Rows
// carry no listeners (the list takes their events, delegated), so rows that
// leave the window, or a whole list replaced, leave nothing behind.
import { rowSpan, scrollToShow, type RowView } from "../core/row-window.js";
import { el } from "../dom.js";

/** Rows drawn beyond each edge of the view, so that a scroll finds them drawn. */
const MARGIN_ROWS = 24;

export class WindowedRows {
  readonly #sizer = el("div", "rows-sizer");
  readonly #drawn = new Map<number, HTMLElement>();
  readonly #observer: ResizeObserver;
  readonly #onScroll = () => this.update();
  #count = 0;

  /**
   * Draws into `scroller` (the element that scrolls, positioned) rows of
   * `rowPx` pixels, each made by `draw` for its index when it comes into
   * the window.
   */
  constructor(
    private readonly scroller: HTMLElement,
    private readonly rowPx: number,
    private readonly draw: (index: number) => HTMLElement,
  ) {
    this.#sizer.setAttribute("role", "none");
    scroller.append(this.#sizer);
    scroller.addEventListener("scroll", this.#onScroll, { passive: true });
    // A list shown, resized or hidden draws what its new view holds.
    this.#observer = new ResizeObserver(() => this.update());
    this.#observer.observe(scroller);
  }

  get count(): number {
    return this.#count;
  }

  /** A new list of `count` rows: every row drawn so far is dropped. */
  reset(count: number): void {
    this.#count = count;
    this.#sizer.style.height = `${count * this.rowPx}px`;
    this.redraw();
  }

  /** Draws the rows in view again (their content changed, say their language). */
  redraw(): void {
    this.#drawn.clear();
    this.#sizer.replaceChildren();
    this.update();
  }

  /** The drawn rows, by index. */
  drawn(): ReadonlyMap<number, HTMLElement> {
    return this.#drawn;
  }

  /** Where the list stands now. */
  view(): RowView {
    return {
      count: this.#count,
      rowPx: this.rowPx,
      offsetPx: this.#sizer.offsetTop,
      scrollTop: this.scroller.scrollTop,
      viewPx: this.scroller.clientHeight,
    };
  }

  /** Scrolls row `index` into view (as little as can be) and answers its element. */
  reveal(index: number): HTMLElement | undefined {
    if (index < 0 || index >= this.#count) return undefined;
    const top = scrollToShow(this.view(), index);
    if (top !== this.scroller.scrollTop) this.scroller.scrollTop = top;
    this.update();
    return this.#drawn.get(index);
  }

  /** Draws the rows that came into the window and drops those that left it. */
  update(): void {
    const { first, end } = rowSpan(this.view(), MARGIN_ROWS);
    for (const [index, row] of this.#drawn) {
      // The row that holds the focus stays until the focus leaves it.
      if ((index >= first && index < end) || row.contains(document.activeElement)) continue;
      row.remove();
      this.#drawn.delete(index);
    }
    let added = false;
    for (let index = first; index < end; index++) {
      if (this.#drawn.has(index)) continue;
      const row = this.draw(index);
      row.style.top = `${index * this.rowPx}px`;
      this.#drawn.set(index, row);
      added = true;
    }
    if (added) this.#placeInOrder();
  }

  /**
   * Puts the new rows among the others in the page's order too (for
   * assistive technology and text search), moving none of those already
   * there: a row taken out and put back would lose the focus.
   */
  #placeInOrder(): void {
    let next = this.#sizer.firstChild;
    for (const index of [...this.#drawn.keys()].sort((a, b) => a - b)) {
      const row = this.#drawn.get(index)!;
      if (row === next) next = row.nextSibling;
      else this.#sizer.insertBefore(row, next);
    }
  }

  dispose(): void {
    this.#observer.disconnect();
    this.scroller.removeEventListener("scroll", this.#onScroll);
    this.#sizer.remove();
  }
}
