// The saved commands panel (the sidebar's "Commands" tab): the filtered
// list of snippets, sending one to the active SSH session (or to all of
// them with MultiExec on), editing and deleting, and a status line.
import { api } from "../api.js";
import { writeClipboard } from "../clipboard.js";
import { errorText } from "../core/errors.js";
import { currentLocale, onLanguageChange, translator } from "../core/i18n.js";
import { snippetText, visibleSnippets, type Snippet } from "../core/snippets.js";
import { Disposable } from "../disposable.js";
import { byId, el, icon } from "../dom.js";
import { lazy } from "../lazy.js";
import type { IconName } from "../icons.js";
import { showContextMenu, type MenuEntry } from "../menu.js";
import { alertText, confirmText } from "../shell.js";
import { MX_TEXTS } from "../texts/multiexec.js";
import type { MultiExecControl, ViewHandle } from "./session-contracts.js";
import { SnippetDialog } from "./snippet-dialog.js";

const t = translator(MX_TEXTS);

export class SnippetsPanel extends Disposable {
  #list: Snippet[] = [];
  #target: ViewHandle | null = null;
  #status: string | null = null;
  readonly #dialog = lazy(() => {
    const dialog = new SnippetDialog((list) => this.#replace(list));
    this.register(() => dialog.dispose());
    return dialog;
  });
  readonly #filter = el("input");
  readonly #add = el("button", "tb-btn icon-only");
  readonly #empty = el("div", "snip-empty");
  readonly #emptyText = el("p");
  readonly #rows = el("div", "snip-list");
  readonly #statusLine = el("div", "snip-status");

  constructor(private readonly mx: MultiExecControl) {
    super();
    this.#build(byId("snippets-panel"));
    this.listen(this.#filter, "input", () => this.#render());
    this.listen(this.#add, "click", () => this.#dialog.get().open(null));
    this.register(onLanguageChange(() => this.#render()));
    this.#render();
    api.snippetList<Snippet>().then(
      (list) => this.#replace(list),
      (err: unknown) => this.#fail(err),
    );
  }

  #build(panel: HTMLElement): void {
    const search = el("div", "search-field");
    search.append(icon("search"), this.#filter);
    this.#filter.id = "snip-filter";
    this.#filter.type = "search";
    this.#filter.autocomplete = "off";
    this.#filter.spellcheck = false;
    this.#add.id = "snip-add";
    this.#add.type = "button";
    this.#add.append(icon("plus"));
    const bar = el("div", "snip-bar");
    bar.append(search, this.#add);
    this.#empty.id = "snip-empty";
    this.#empty.append(icon("bolt"), this.#emptyText);
    this.#rows.id = "snip-list";
    this.#rows.setAttribute("role", "list");
    this.#statusLine.id = "snip-status";
    panel.replaceChildren(bar, this.#empty, this.#rows, this.#statusLine);
  }

  /** The active tab's handle (or none); called whenever the active tab or its session changes. */
  setTarget(handle: ViewHandle | null): void {
    this.#target = handle;
    this.#render();
  }

  /** Whether the target is an SSH tab with a connected session. */
  #connected(): boolean {
    const ssh = this.#target?.ssh?.();
    return Boolean(ssh && ssh.sessionId !== null);
  }

  #replace(list: Snippet[]): void {
    this.#list = list;
    this.#status = null;
    this.#render();
  }

  #fail(err: unknown): void {
    this.#status = t("snip.error", { error: errorText(err) });
    this.#render();
  }

  #send(snippet: Snippet): void {
    const handle = this.#target;
    const ssh = handle?.ssh?.();
    if (!handle || !ssh || ssh.sessionId === null) return;
    const text = snippetText(snippet);
    if (this.mx.enabled) this.mx.sendToAll(text);
    else ssh.send(text);
    handle.focus();
  }

  async #remove(snippet: Snippet): Promise<void> {
    if (!(await confirmText(t("snip.confirmDelete", { name: snippet.name })))) return;
    await api.snippetDelete<Snippet>(snippet.id).then(
      (list) => this.#replace(list),
      (err: unknown) => this.#fail(err),
    );
  }

  #menu(snippet: Snippet): MenuEntry[] {
    return [
      { label: t("snip.send"), icon: "play", disabled: !this.#connected(), action: () => this.#send(snippet) },
      {
        label: t("snip.copy"),
        icon: "copy",
        action: () => void writeClipboard(snippet.command).catch((err: unknown) => alertText(errorText(err))),
      },
      "separator",
      { label: t("snip.edit"), icon: "rename", action: () => this.#dialog.get().open(snippet) },
      { label: t("snip.delete"), icon: "delete", danger: true, action: () => void this.#remove(snippet) },
    ];
  }

  #render(): void {
    this.#filter.placeholder = t("snip.filter");
    this.#filter.setAttribute("aria-label", t("snip.filter"));
    this.#add.title = t("snip.addTip");
    this.#add.setAttribute("aria-label", t("snip.addTip"));
    this.#emptyText.textContent = t("snip.empty");
    this.#rows.setAttribute("aria-label", t("snip.sendTip"));
    const connected = this.#connected();
    const any = this.#list.length > 0;
    this.#rows.classList.toggle("disconnected", !connected);
    this.#empty.hidden = any;
    this.#rows.hidden = !any;
    const compare = new Intl.Collator(currentLocale()).compare;
    this.#rows.replaceChildren(...visibleSnippets(this.#list, this.#filter.value, compare).map((s) => this.#row(s)));
    this.#statusLine.textContent = this.#status
      ?? (connected || !any ? t("snip.status", { n: this.#list.length }) : t("snip.noSession"));
  }

  #row(snippet: Snippet): HTMLElement {
    const row = el("div", "snip-row");
    row.tabIndex = 0;
    row.title = snippet.command;
    row.setAttribute("role", "listitem");
    row.dataset.id = snippet.id;
    row.append(icon("bolt"), el("span", "snip-name", snippet.name));
    if (snippet.enter) {
      const tag = el("span", "snip-enter", t("snip.enterTag"));
      tag.title = t("snip.enterTagTip");
      row.append(tag);
    }
    row.append(
      this.#rowButton("rename", "snip.edit", "snip-edit", () => this.#dialog.get().open(snippet)),
      this.#rowButton("delete", "snip.delete", "snip-delete danger", () => void this.#remove(snippet)),
    );
    row.addEventListener("click", () => this.#send(snippet));
    row.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.target !== row) return;
      event.preventDefault();
      this.#send(snippet);
    });
    row.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      showContextMenu(event.clientX, event.clientY, this.#menu(snippet));
    });
    return row;
  }

  #rowButton(name: IconName, tip: string, extra: string, action: () => void): HTMLButtonElement {
    const button = el("button", `snip-btn ${extra}`);
    button.type = "button";
    button.title = t(tip);
    button.setAttribute("aria-label", t(tip));
    button.append(icon(name));
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      action();
    });
    return button;
  }
}
