// The toolbar stays one row that never overlaps itself: when its buttons
// with their labels do not fit the window, labels give way to icons one
// button at a time, in a fixed order (the tools, the vault, then the left
// group from its least used button to its primary action), as few as the
// rendered row needs. A button that shows only its icon takes its label as
// its accessible name and puts it at the head of its tooltip.
import { Disposable } from "../disposable.js";

/** The order in which labels give way; buttons that one selector names go together, in page order. */
const ORDER: readonly string[] = [
  "#toolbar-tools > .tb-btn",
  "#vault-buttons > .tb-btn",
  "#btn-local",
  "#btn-import",
  "#btn-new-folder",
  "#btn-edit",
  "#btn-connect",
  ".tb-btn",
];
/** Buttons whose text is a value, not a label (the language code): it stays. */
const KEEP = "#btn-lang";
const COMPACT = "tb-compact";
/** The width at which the stylesheet shows icons only, whatever fits. */
const NARROW = "(max-width: 700px)";

interface Compacted {
  /** The tooltip the button had before; null when it had none. */
  tip: string | null;
  /** Its accessible label before, if it had one. */
  aria: string | null;
  /** The tooltip written here; a different one was written by the button's owner. */
  written: string;
}

function labelOf(button: HTMLElement): string {
  return button.querySelector(":scope > span")?.textContent?.trim() ?? "";
}

/** The tooltip of a button shown as its icon: the label, then the tooltip it has when it does not say the same. */
export function compactTitle(label: string, tip: string | null): string {
  if (!tip || tip === label) return label;
  return tip.startsWith(label) ? tip : `${label}\n${tip}`;
}

export class ToolbarFit extends Disposable {
  readonly #compacted = new Map<HTMLElement, Compacted>();
  readonly #mutations: MutationObserver;
  readonly #narrow = window.matchMedia(NARROW);

  constructor(private readonly toolbar: HTMLElement) {
    super();
    // The row spans the window: its width changes with the window's. (A
    // size observer on the row itself would see the heights it passes
    // through while it is measured.)
    this.listen(window, "resize", () => this.fit());
    // Buttons that come and go, labels that change with the language, and
    // tooltips their owners rewrite.
    this.#mutations = new MutationObserver(() => this.fit());
    this.#mutations.observe(toolbar, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["hidden", "title"] });
    this.register(() => this.#mutations.disconnect());
    // Labels take their real width once the font has come.
    const fonts = () => this.fit();
    document.fonts.addEventListener("loadingdone", fonts);
    this.register(() => document.fonts.removeEventListener("loadingdone", fonts));
    void document.fonts.ready.then(() => {
      if (!this.disposed) this.fit();
    });
    this.fit();
  }

  /** Lets every label show that fits: the fewest buttons in order show their icons only. */
  fit(): void {
    const order = this.#order();
    // Fewer labels never make the row wider: the least count that fits is found by halving.
    let low = 0;
    let high = order.length;
    if (this.#narrow.matches) low = high;
    while (low < high) {
      const mid = (low + high) >> 1;
      this.#apply(order.slice(0, mid));
      if (this.#fits()) high = mid;
      else low = mid + 1;
    }
    this.#apply(order.slice(0, low));
    // What was written here is no news for the observer.
    this.#mutations.takeRecords();
  }

  /** The labelled buttons shown, in the order their labels give way. */
  #order(): HTMLElement[] {
    const order = new Set<HTMLElement>();
    for (const selector of ORDER) {
      for (const button of this.toolbar.querySelectorAll<HTMLElement>(selector)) {
        const shown = button.getClientRects().length > 0;
        if (shown && !button.matches(".icon-only") && !button.matches(KEEP) && labelOf(button) !== "") order.add(button);
      }
    }
    return [...order];
  }

  #fits(): boolean {
    const style = getComputedStyle(this.toolbar);
    const groups = [...this.toolbar.children].filter((c): c is HTMLElement => c instanceof HTMLElement && c.getClientRects().length > 0);
    const gap = parseFloat(style.columnGap) || 0;
    const need = groups.reduce((sum, g) => sum + g.getBoundingClientRect().width, 0) + gap * Math.max(0, groups.length - 1);
    const room = this.toolbar.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
    return need <= room;
  }

  /** Shows the given buttons as icons, every other with its label. */
  #apply(compact: readonly HTMLElement[]): void {
    const wanted = new Set(compact);
    for (const [button, was] of this.#compacted) {
      if (wanted.has(button)) continue;
      button.classList.remove(COMPACT);
      if (was.aria === null) button.removeAttribute("aria-label");
      else button.setAttribute("aria-label", was.aria);
      if (button.title === was.written) {
        if (was.tip === null) button.removeAttribute("title");
        else button.title = was.tip;
      }
      this.#compacted.delete(button);
    }
    for (const button of compact) this.#compact(button);
  }

  #compact(button: HTMLElement): void {
    const was = this.#compacted.get(button);
    const current = button.getAttribute("title");
    // A tooltip its owner wrote since is the one to keep under the label.
    const tip = was && current === was.written ? was.tip : current;
    const aria = was ? was.aria : button.getAttribute("aria-label");
    const label = labelOf(button);
    const written = compactTitle(label, tip);
    button.classList.add(COMPACT);
    button.setAttribute("aria-label", label);
    if (current !== written) button.title = written;
    this.#compacted.set(button, { tip, aria, written });
  }
}
