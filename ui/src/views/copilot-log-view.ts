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
      this.#nodes = items.map((item) => this.#itemNode(item));
      list.replaceChildren(...this.#nodes);
    } else if (change.op === "append") {
      const node = this.#itemNode(items[change.index]!);
      this.#nodes[change.index] = node;
      list.append(node);
    } else {
      const item = items[change.index]!;
      const old = this.#nodes[change.index];
      if (item.kind === "assistant" && old?.classList.contains("msg-assistant")) {
        this.#raw.set(old, item.text);
        drawMarkdown(old.querySelector<HTMLElement>(".md")!, item.text, this.#labels());
      } else {
        const node = this.#itemNode(item);
        if (old) old.replaceWith(node);
        else list.append(node);
        this.#nodes[change.index] = node;
      }
    }
    this.dom.empty.hidden = items.length > 0;
    this.refreshIndicator();
    if (this.#stick) this.#scrollToEnd();
  }

  /** Redraws the card of a tool, in the log or in the activity list. */
  redrawCard(id: string): void {
    const at = this.log.indexOfTool(id);
    if (at >= 0) this.draw({ op: "replace", index: at });
    else if (this.activity.get(id)) this.renderActivity();
  }

  renderActivity(): void {
    const entries = this.activity.newestFirst();
    this.dom.mcp.hidden = entries.length === 0;
    this.dom.mcpList.replaceChildren(...entries.map((e) => this.#card(e.item, e.approval, true)));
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

  #itemNode(item: LogItem): HTMLElement {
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
        return this.#card(item, this.log.approvalOf(item), false);
      case "error": {
        const node = el("div", "msg msg-error");
        node.append(icon("alert"), el("span", undefined, formatParts(item.parts)));
        return node;
      }
    }
  }

  #card(item: ToolItem, approval: Approval | null, inActivity: boolean): HTMLElement {
    return toolCard(item, {
      approval,
      inActivity,
      outputOpen: this.log.outputOpen(item),
      onToggle: () => {
        this.log.toggleOutput(item);
        this.redrawCard(item.id);
      },
      onAnswer: async (request, approved) => {
        try {
          await copilotApi.approve(request, approved);
        } catch (err) {
          alertText(errorText(err));
          throw err;
        }
        if (inActivity) {
          this.activity.answered(item.id);
          this.renderActivity();
        } else {
          this.log.pending.delete(item.id);
          this.redrawCard(item.id);
        }
      },
    }, this.t);
  }
}
