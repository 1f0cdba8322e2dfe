// Drawing the panel's chat log and MCP activity list: one element per log
// item (the whole list, one appended, or one replaced in place, an answer
// that grows redrawing only its tail), the tool cards with their approval
// rows, the indicator and the log's following of new content. A long chat
// is drawn from its newest entries back: a few views' worth at first, older
// ones as the user scrolls up towards them.
import { copilotApi } from "../api.js";
import type { ActivityList, Approval, ChatLog, LogChange, LogItem, ToolItem } from "../core/copilot.js";
import { errorText, formatParts } from "../core/errors.js";
import type { Translate } from "../core/i18n.js";
import { el, icon } from "../dom.js";
import { alertText } from "../shell.js";
import { toolCard } from "./copilot-cards.js";
import type { PanelDom } from "./copilot-dom.js";
import { copyButton, drawMarkdown } from "./copilot-render.js";

const STICK_PX = 40;
/** Older entries are drawn while less than this many views of them lie above the one seen. */
const AHEAD_VIEWS = 2;
/** Entries drawn between two measures of the log's height. */
const BATCH = 8;
/** Entries drawn while the log is not laid out (hidden), until it is. */
const UNSEEN_ENTRIES = 24;

export class LogView {
  /** The drawn entries' elements by index; those before `#first` are not drawn yet. */
  #nodes: HTMLElement[] = [];
  #first = 0;
  readonly #raw = new WeakMap<HTMLElement, string>();
  #stick = true;

  constructor(
    private readonly dom: PanelDom,
    private readonly log: ChatLog,
    private readonly activity: ActivityList,
    private readonly busy: () => boolean,
    private readonly t: Translate,
  ) {}

  /** The log sticks to the bottom while scrolled to within 40 pixels of its end. */
  scrolled(): void {
    const log = this.dom.log;
    this.#stick = log.scrollHeight - log.scrollTop - log.clientHeight <= STICK_PX;
    this.#drawOlder();
  }

  /** How many of the log's entries are drawn (the newest ones). */
  get drawnCount(): number {
    return this.log.items.length - this.#first;
  }

  draw(change: LogChange): void {
    const list = this.dom.messages;
    const items = this.log.items;
    if (change.op === "all") {
      this.#nodes = [];
      this.#first = items.length;
      list.replaceChildren();
      this.#drawOlder(this.#stick);
    } else if (change.index < this.#first) {
      // Not drawn yet: it is drawn as it stands when scrolled to.
    } else if (change.op === "append") {
      const node = this.#itemNode(items[change.index]!, change.index);
      this.#nodes[change.index] = node;
      list.append(node);
    } else {
      const item = items[change.index]!;
      const old = this.#nodes[change.index];
      if (item.kind === "assistant" && old?.classList.contains("msg-assistant")) {
        this.#raw.set(old, item.text);
        drawMarkdown(old.querySelector<HTMLElement>(".md")!, item.text, this.#labels());
      } else {
        const node = this.#itemNode(item, change.index);
        if (old) old.replaceWith(node);
        else list.append(node);
        this.#nodes[change.index] = node;
      }
    }
    this.dom.empty.hidden = items.length > 0;
    this.refreshIndicator();
    if (this.#stick) this.#scrollToEnd();
  }

  /** Redraws the card at `index` of the log while it still shows the tool of `id` (a new chat may have come). */
  #redrawEntry(index: number, id: string): void {
    const item = this.log.items[index];
    if (item?.kind === "tool" && item.id === id) this.draw({ op: "replace", index });
  }

  renderActivity(): void {
    const entries = this.activity.newestFirst();
    this.dom.mcp.hidden = entries.length === 0;
    this.dom.mcpList.replaceChildren(...entries.map((e) => this.#card(e.item, null, e.approval)));
  }

  /** Shown while a turn runs: waiting when a shown card waits for approval, else thinking. */
  refreshIndicator(): void {
    this.dom.indicator.hidden = !this.busy();
    this.dom.indicatorText.textContent = this.log.waiting() ? this.t("waiting") : this.t("thinking");
  }

  forceScroll(): void {
    this.#stick = true;
    this.#drawOlder(true);
    this.#scrollToEnd();
  }

  /**
   * Draws older entries, newest first, while fewer than AHEAD_VIEWS views
   * of drawn entries lie above the view, keeping what is seen in place
   * (`atEnd`: the log is about to show its end). A log that is not laid
   * out gets a few entries, and the rest once it is.
   */
  #drawOlder(atEnd = false): void {
    const log = this.dom.log;
    if (this.#first === 0) return;
    const view = log.clientHeight;
    if (view === 0) {
      if (this.drawnCount < UNSEEN_ENTRIES) this.#prepend(Math.max(0, this.log.items.length - UNSEEN_ENTRIES));
      return;
    }
    const fromBottom = atEnd ? view : log.scrollHeight - log.scrollTop;
    const want = view * AHEAD_VIEWS;
    if (log.scrollHeight - fromBottom >= want) return;
    while (this.#first > 0) {
      this.#prepend(Math.max(0, this.#first - BATCH));
      if (log.scrollHeight - fromBottom >= want) break;
    }
    log.scrollTop = log.scrollHeight - fromBottom;
  }

  /** Draws the entries from `from` up to the first drawn one, above it. */
  #prepend(from: number): void {
    const items = this.log.items;
    const nodes: HTMLElement[] = [];
    for (let index = from; index < this.#first; index++) {
      const node = this.#itemNode(items[index]!, index);
      this.#nodes[index] = node;
      nodes.push(node);
    }
    this.#first = Math.min(this.#first, from);
    this.dom.messages.prepend(...nodes);
  }

  #scrollToEnd(): void {
    const log = this.dom.log;
    log.scrollTop = log.scrollHeight;
  }

  #labels() {
    return { copy: this.t("copyCode"), copied: this.t("copied") };
  }

  #itemNode(item: LogItem, index: number): HTMLElement {
    switch (item.kind) {
      case "user":
        return el("div", "msg msg-user", item.text);
      case "assistant": {
        const node = el("div", "msg msg-assistant");
        const md = el("div", "md");
        this.#raw.set(node, item.text);
        drawMarkdown(md, item.text, this.#labels());
        const copy = copyButton(() => this.#raw.get(node) ?? "", { copy: "", copied: "" }, "msg-copy");
        copy.title = this.t("copyMessage");
        copy.setAttribute("aria-label", this.t("copyMessage"));
        node.append(md, copy);
        return node;
      }
      case "tool":
        return this.#card(item, index);
      case "error": {
        const node = el("div", "msg msg-error");
        node.append(icon("alert"), el("span", undefined, formatParts(item.parts)));
        return node;
      }
    }
  }

  /** The card of the log's entry at `index` (null) or of an activity entry with its wait. */
  #card(item: ToolItem, index: number | null, approval: Approval | null = null): HTMLElement {
    const inLog = index !== null;
    return toolCard(item, {
      approval: inLog ? this.log.approvalAt(index) : approval,
      inActivity: !inLog,
      outputOpen: inLog ? this.log.outputOpen(index) : this.activity.outputOpen(item.id),
      onToggle: () => {
        if (inLog) {
          this.log.toggleOutput(index);
          this.#redrawEntry(index, item.id);
        } else {
          this.activity.toggleOutput(item.id);
          this.renderActivity();
        }
      },
      onAnswer: async (request, approved) => {
        try {
          await copilotApi.approve(request, approved);
        } catch (err) {
          alertText(errorText(err));
          throw err;
        }
        if (inLog) {
          this.log.pending.delete(item.id);
          this.#redrawEntry(index, item.id);
        } else {
          this.activity.answered(item.id);
          this.renderActivity();
        }
      },
    }, this.t);
  }
}
