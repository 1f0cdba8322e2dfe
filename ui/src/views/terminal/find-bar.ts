// The find bar over the terminal's upper right corner: incremental search
// forward while typing, Enter / Shift+Enter for next and previous, a case
// button and a counter of the matches.
import type { Terminal } from "@xterm/xterm";
import type { SearchAddon } from "@xterm/addon-search";
import { findCounter } from "../../core/terminal-text.js";
import { translator } from "../../core/i18n.js";
import { Disposable } from "../../disposable.js";
import { el, icon } from "../../dom.js";
import type { IconName } from "../../icons.js";
import { TERM_TEXTS } from "../../texts/term.js";
import { MATCH_DECORATIONS } from "./options.js";

const t = translator(TERM_TEXTS);

type Direction = "next" | "previous";

function barButton(className: string, name: IconName): HTMLButtonElement {
  const button = el("button", `term-search-btn ${className}`);
  button.type = "button";
  button.append(icon(name));
  return button;
}

export class FindBar extends Disposable {
  readonly #bar = el("div", "term-search");
  readonly #input = el("input", "term-search-input");
  readonly #count = el("span", "term-search-count");
  readonly #case = el("button", "term-search-btn term-search-case", "Aa");
  readonly #prev = barButton("term-search-prev", "chevron-up");
  readonly #next = barButton("term-search-next", "chevron-down");
  readonly #close = barButton("term-search-close", "close");
  #caseSensitive = false;

  constructor(
    private readonly block: HTMLElement,
    private readonly host: HTMLElement,
    private readonly term: Terminal,
    private readonly search: SearchAddon,
  ) {
    super();
    this.#bar.setAttribute("role", "search");
    this.#bar.hidden = true;
    this.#input.type = "text";
    this.#input.spellcheck = false;
    this.#input.autocomplete = "off";
    this.#case.type = "button";
    this.#case.setAttribute("aria-pressed", "false");
    this.#bar.append(this.#input, this.#count, this.#case, this.#prev, this.#next, this.#close);
    block.append(this.#bar);
    this.register(() => this.#bar.remove());

    const results = search.onDidChangeResults(({ resultIndex, resultCount }) => this.#showCount(resultIndex, resultCount));
    this.register(() => results.dispose());
    this.listen(this.#input, "input", () => this.#find("next", true));
    this.listen(this.#input, "keydown", (event) => this.#onKey(event as KeyboardEvent));
    this.listen(this.#prev, "click", () => this.#find("previous"));
    this.listen(this.#next, "click", () => this.#find("next"));
    this.listen(this.#close, "click", () => this.close());
    this.listen(this.#case, "click", () => {
      this.#caseSensitive = !this.#caseSensitive;
      this.#case.classList.toggle("on", this.#caseSensitive);
      this.#case.setAttribute("aria-pressed", String(this.#caseSensitive));
      this.#find("next");
      this.#input.focus();
    });
  }

  isOpen(): boolean {
    return !this.#bar.hidden;
  }

  open(): void {
    this.#input.placeholder = t("find.placeholder");
    this.#input.setAttribute("aria-label", t("find.placeholder"));
    for (const [button, key] of [[this.#case, "find.matchCase"], [this.#prev, "find.prev"], [this.#next, "find.next"], [this.#close, "find.close"]] as const) {
      button.title = t(key);
      button.setAttribute("aria-label", t(key));
    }
    const selection = this.term.getSelection();
    if (selection && !/[\r\n]/.test(selection)) this.#input.value = selection;
    this.#bar.hidden = false;
    this.#place();
    this.#input.focus();
    this.#input.select();
    if (this.#input.value !== "") this.#find("next");
  }

  close(): void {
    if (!this.isOpen()) return;
    this.#bar.hidden = true;
    this.#clear();
    this.term.focus();
  }

  /** Keeps the bar over the terminal's corner, wherever the tab's block puts the terminal. */
  place(): void {
    if (this.isOpen()) this.#place();
  }

  #place(): void {
    const parent = this.#bar.offsetParent ?? this.block;
    const frame = parent.getBoundingClientRect();
    const box = this.host.getBoundingClientRect();
    this.#bar.style.top = `${Math.max(0, box.top - frame.top) + 8}px`;
    this.#bar.style.right = `${Math.max(0, frame.right - box.right) + 16}px`;
  }

  #onKey(event: KeyboardEvent): void {
    if (event.key === "Enter") {
      event.preventDefault();
      this.#find(event.shiftKey ? "previous" : "next");
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      this.close();
    } else if (event.ctrlKey && !event.shiftKey && !event.altKey && !event.metaKey && event.key.toLowerCase() === "f") {
      event.preventDefault();
      this.#input.select();
    }
  }

  #find(direction: Direction, incremental = false): void {
    const query = this.#input.value;
    if (query === "") {
      this.#clear();
      return;
    }
    const options = { caseSensitive: this.#caseSensitive, incremental, decorations: MATCH_DECORATIONS };
    try {
      const found = direction === "next" ? this.search.findNext(query, options) : this.search.findPrevious(query, options);
      if (!found) this.#showCount(-1, 0);
    } catch (err) {
      console.warn("[terminal] search failed", err);
    }
  }

  #clear(): void {
    this.search.clearDecorations();
    this.#showCount(-1, 0, true);
  }

  #showCount(index: number, total: number, cleared = false): void {
    const counter = findCounter(cleared ? "" : this.#input.value, index, total);
    this.#count.textContent = counter.key ? t(counter.key, counter.params) : "";
    this.#bar.classList.toggle("none", counter.none);
  }
}
