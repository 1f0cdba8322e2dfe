// The list of stored chats that covers the panel's body while open: one
// row per chat, newest first; a row opens its chat, its button deletes it.
// The rows are drawn windowed and take their events through the list.
import { copilotApi } from "../api.js";
import { readChatSummaries, relativeTime, type ChatSummary } from "../core/copilot.js";
import { errorText } from "../core/errors.js";
import { formatFullDateTime } from "../core/format.js";
import { currentLocale, type Translate } from "../core/i18n.js";
import { keyTarget, pageRows } from "../core/row-window.js";
import { el, icon } from "../dom.js";
import { alertText, confirmText } from "../shell.js";
import type { PanelDom } from "./copilot-dom.js";
import { WindowedRows } from "./windowed-rows.js";

export interface HistoryHost {
  /** The id of the chat the log shows, or null. */
  shownChat(): string | null;
  /** Opens a stored chat in the log (the host refuses while a turn runs). */
  openChat(id: string): Promise<void>;
  /** A chat was deleted. */
  deleted(id: string): void;
}

/** The height of a row (as the stylesheet draws it): the list is drawn windowed by it. */
const ROW_PX = 46;

export class HistoryList {
  #chats: ChatSummary[] = [];
  #error: unknown = null;
  #loads = 0;
  readonly #note = el("p", "cp-history-note");
  readonly #rows: WindowedRows;
  /** What the drawn rows are drawn against: the time, the locale and the chat shown. */
  #drawing = { now: 0, locale: "en-US", shown: null as string | null };

  constructor(private readonly dom: PanelDom, private readonly host: HistoryHost, private readonly t: Translate) {
    const list = dom.historyList;
    list.append(this.#note);
    this.#rows = new WindowedRows(list, ROW_PX, (index) => this.#row(index));
    list.addEventListener("click", (event) => {
      const target = event.target as HTMLElement;
      const chat = this.#chatOf(target);
      if (!chat) return;
      if (target.closest(".cp-history-delete")) void this.#delete(chat);
      else void this.host.openChat(chat.id);
    });
    list.addEventListener("keydown", (event) => this.#key(event));
  }

  /** The chat of the row holding `node`. */
  #chatOf(node: HTMLElement): ChatSummary | undefined {
    const row = node.closest<HTMLElement>(".cp-history-row");
    const chat = this.#chats[Number(row?.dataset.index ?? -1)];
    return chat && chat.id === row?.dataset.id ? chat : undefined;
  }

  // Enter opens the focused row's chat; the arrows, the page keys, Home and
  // End move the focus along the list, drawing the row they reach.
  #key(event: KeyboardEvent): void {
    const row = event.target as HTMLElement;
    if (!row.classList.contains("cp-history-row")) return;
    const at = Number(row.dataset.index);
    if (event.key === "Enter") {
      const chat = this.#chatOf(row);
      if (!chat) return;
      event.preventDefault();
      void this.host.openChat(chat.id);
      return;
    }
    const next = keyTarget(event.key, at, this.#chats.length, pageRows(this.#rows.view()));
    if (next === null || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    event.preventDefault();
    this.#rows.reveal(next)?.focus();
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
    const t = this.t;
    const note = this.#error !== null ? t("history.loadError", { error: errorText(this.#error) }) : this.#chats.length === 0 ? t("history.empty") : null;
    this.#note.hidden = note === null;
    this.#note.textContent = note ?? "";
    this.#note.classList.toggle("error", this.#error !== null);
    this.#drawing = { now: Date.now() / 1000, locale: currentLocale(), shown: this.host.shownChat() };
    this.#rows.reset(note === null ? this.#chats.length : 0);
  }

  #row(index: number): HTMLElement {
    const t = this.t;
    const chat = this.#chats[index]!;
    const { now, locale, shown } = this.#drawing;
    const row = el("div", chat.id === shown ? "cp-history-row current" : "cp-history-row");
    row.dataset.id = chat.id;
    row.dataset.index = String(index);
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
