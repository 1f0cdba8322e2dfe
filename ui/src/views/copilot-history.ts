// The list of stored chats that covers the panel's body while open: one
// row per chat, newest first; a row opens its chat, its button deletes it.
// The list takes the rows' events, so rows hold no listeners of their own.
import { copilotApi } from "../api.js";
import { readChatSummaries, relativeTime, type ChatSummary } from "../core/copilot.js";
import { errorText } from "../core/errors.js";
import { formatFullDateTime } from "../core/format.js";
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

  constructor(private readonly dom: PanelDom, private readonly host: HistoryHost, private readonly t: Translate) {
    const list = dom.historyList;
    list.addEventListener("click", (event) => {
      const target = event.target as HTMLElement;
      const chat = this.#chatOf(target);
      if (!chat) return;
      if (target.closest(".cp-history-delete")) void this.#delete(chat);
      else void this.host.openChat(chat.id);
    });
    list.addEventListener("keydown", (event) => {
      const row = event.target as HTMLElement;
      if (event.key !== "Enter" || !row.classList.contains("cp-history-row")) return;
      const chat = this.#chatOf(row);
      if (!chat) return;
      event.preventDefault();
      void this.host.openChat(chat.id);
    });
  }

  /** The chat of the row holding `node`. */
  #chatOf(node: HTMLElement): ChatSummary | undefined {
    const id = node.closest<HTMLElement>(".cp-history-row")?.dataset.id;
    return id === undefined ? undefined : this.#chats.find((c) => c.id === id);
  }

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
    const locale = currentLocale();
    list.replaceChildren(...this.#chats.map((chat) => this.#row(chat, now, locale, chat.id === shown)));
  }

  #row(chat: ChatSummary, now: number, locale: string, current: boolean): HTMLElement {
    const t = this.t;
    const row = el("div", current ? "cp-history-row current" : "cp-history-row");
    row.dataset.id = chat.id;
    row.tabIndex = 0;
    row.setAttribute("role", "button");
    const title = chat.title || t("history.untitled");
    const text = el("div", "cp-history-text");
    const when = el("span", "cp-history-when", relativeTime(chat.updated, now, locale));
    when.title = formatFullDateTime(chat.updated, locale);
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
    return row;
  }

  async #delete(chat: ChatSummary): Promise<void> {
    const title = chat.title || this.t("history.untitled");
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
