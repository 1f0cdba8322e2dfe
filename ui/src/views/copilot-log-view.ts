// Drawing the panel's chat log and MCP activity list: one element per log
// item (the whole list, one appended, or one replaced in place, an answer
// that grows redrawing only its tail), the tool cards with their approval
// rows, the indicator and the log's following of new content.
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

export class LogView {
  #nodes: HTMLElement[] = [];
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
  }

  draw(change: LogChange): void {
    const list = this.dom.messages;
    const items = this.log.items;
    if (change.op === "all") {
      this.#nodes = items.map((item, index) => this.#itemNode(item, index));
      list.replaceChildren(...this.#nodes);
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
    this.#scrollToEnd();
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
