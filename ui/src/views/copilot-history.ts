// The list of stored chats that covers the panel's body while open: one
// row per chat, newest first; a row opens its chat, its button deletes it.
import { copilotApi } from "../api.js";
import { readChatSummaries, relativeTime, type ChatSummary } from "../core/copilot.js";
import { errorText } from "../core/errors.js";
import { currentLocale, type Translate } from "../core/i18n.js";
import { el, icon } from "../dom.js";
import { alertText, confirmText } from "../shell.js";
import type { PanelDom } from "./copilot-dom.js";

export interface HistoryHost {
  /** The id of the chat the log shows, or null. */
  shownChat(): string | null;
  /** Opens a stored chat in the log (the host refuses while a turn runs). */
  openChat(id: string): Promise<void>;
  /** A chat was deleted. */
  deleted(id: string): void;
}

export class HistoryList {
  #chats: ChatSummary[] = [];
  #error: unknown = null;
  #loads = 0;

  constructor(private readonly dom: PanelDom, private readonly host: HistoryHost, private readonly t: Translate) {}

  get isOpen(): boolean {
    return !this.dom.history.hidden;
  }

  toggle(): void {
    if (this.isOpen) this.close();
    else void this.open();
  }

  async open(): Promise<void> {
    this.dom.history.hidden = false;
    this.dom.historyButton.setAttribute("aria-expanded", "true");
    const load = ++this.#loads;
    try {
      const chats = readChatSummaries(await copilotApi.chats());
      if (load !== this.#loads) return;
      this.#chats = chats;
      this.#error = null;
    } catch (err) {
      if (load !== this.#loads) return;
      this.#error = err;
    }
    this.render();
  }

  close(): void {
    this.#loads++;
    this.dom.history.hidden = true;
    this.dom.historyButton.setAttribute("aria-expanded", "false");
  }

  /** Redraws the rows (after a load, a deletion or a change of language). */
  render(): void {
    const list = this.dom.historyList;
    const t = this.t;
    if (this.#error !== null) {
      list.replaceChildren(el("p", "cp-history-note error", t("history.loadError", { error: errorText(this.#error) })));
      return;
    }
    if (this.#chats.length === 0) {
      list.replaceChildren(el("p", "cp-history-note", t("history.empty")));
      return;
    }
    const now = Date.now() / 1000;
    const shown = this.host.shownChat();
    list.replaceChildren(...this.#chats.map((chat) => this.#row(chat, now, chat.id === shown)));
  }

  #row(chat: ChatSummary, now: number, current: boolean): HTMLElement {
    const t = this.t;
    const row = el("div", current ? "cp-history-row current" : "cp-history-row");
    row.dataset.id = chat.id;
    row.tabIndex = 0;
    row.setAttribute("role", "button");
    const title = chat.title || t("history.untitled");
    const text = el("div", "cp-history-text");
    const when = el("span", "cp-history-when", relativeTime(chat.updated, now, currentLocale()));
    when.title = new Date(chat.updated * 1000).toLocaleString(currentLocale());
    const meta = el("div", "cp-history-meta");
    meta.append(when);
    if (chat.connection) meta.append(` · ${chat.connection}`);
    meta.append(` · ${t("history.items", { n: chat.items })}`);
    text.append(el("div", "cp-history-name", title), meta);
    const remove = el("button", "tb-btn icon-only cp-history-delete");
    remove.type = "button";
    remove.title = t("history.delete");
    remove.setAttribute("aria-label", t("history.delete"));
    remove.append(icon("delete"));
    row.append(icon("history"), text, remove);

    const open = () => void this.host.openChat(chat.id);
    row.addEventListener("click", (event) => {
      if (!(event.target as HTMLElement).closest(".cp-history-delete")) open();
    });
    row.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && event.target === row) {
        event.preventDefault();
        open();
      }
    });
    remove.addEventListener("click", () => void this.#delete(chat, title));
    return row;
  }

  async #delete(chat: ChatSummary, title: string): Promise<void> {
    if (!(await confirmText(this.t("history.confirmDelete", { title })))) return;
    try {
      await copilotApi.deleteChat(chat.id);
    } catch (err) {
      alertText(errorText(err));
      return;
    }
    this.#chats = this.#chats.filter((c) => c.id !== chat.id);
    this.render();
    this.host.deleted(chat.id);
  }
}
