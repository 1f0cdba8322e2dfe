// The remote files panel of the sidebar: browses the server of the active
// SSH tab over its SFTP channel, follows the terminal's folder, transfers
// files with a progress bar, and creates, renames and deletes entries.
import { api } from "../api.js";
import { writeClipboard } from "../clipboard.js";
import { errorText } from "../core/errors.js";
import {
  cdLine,
  clickSelection,
  renameTarget,
  selectedFiles,
  shownPath,
  statusText,
  validName,
  type Listing,
  type RemoteEntry,
} from "../core/files.js";
import { FilesSessions, type PanelTarget, type ShownListing } from "../core/files-session.js";
import { formatBytes, formatDateTime, formatMode, parentPath } from "../core/format.js";
import { currentLocale, onLanguageChange, translator } from "../core/i18n.js";
import { keyTarget, pageRows } from "../core/row-window.js";
import { visibleControls } from "../core/terminal-text.js";
import { Disposable } from "../disposable.js";
import { applyTexts, byId, el, icon } from "../dom.js";
import type { IconName } from "../icons.js";
import { showContextMenu, type MenuEntry } from "../menu.js";
import { promptDialog } from "../prompt.js";
import { alertText, confirmText, downloadDir, openDialog } from "../shell.js";
import { FILES_TEXTS } from "../texts/files.js";
import { TransferBar } from "./files-transfer.js";
import { WindowedRows } from "./windowed-rows.js";

const t = translator(FILES_TEXTS);

/** What the main window tells the panel about the active tab. */
export interface FilesTarget extends PanelTarget {
  connection: { name: string };
  /** Types a text into the session's terminal and focuses it. */
  send: (text: string) => void;
  /** Whether the session of `sessionId` is still open. */
  live: () => boolean;
}

type Origin = ShownListing<FilesTarget>;

/** The height of a row (as the stylesheet draws it): the list is drawn windowed by it. */
const ROW_PX = 26;

export class FilesPanel extends Disposable {
  readonly #model = new FilesSessions<FilesTarget>();
  #selection = new Set<string>();
  /** The entry the keyboard acts on: the last one clicked or moved to. */
  #lead: string | null = null;
  #status: () => string = () => "";

  readonly #panel = byId("files-panel");
  readonly #toolbar = el("div", "files-toolbar");
  readonly #follow = this.#button("files-follow", "crosshairs", "files.followTip");
  readonly #path = el("input", "files-path");
  readonly #empty = el("div", "files-empty");
  readonly #list = el("div", "files-list");
  readonly #rows = new WindowedRows(this.#list, ROW_PX, (index) => this.#drawRow(index));
  readonly #transfer = new TransferBar(this.#button("files-transfer-dismiss", "close", "files.dismiss"), t);
  readonly #statusLine = el("div", "files-status");

  constructor(private readonly onNewSession: () => void) {
    super();
    this.#build();
    this.register(onLanguageChange(() => this.#redraw()));
    this.register(() => this.#transfer.dispose());
    this.register(() => this.#rows.dispose());
    this.setTarget(null);
  }

  /** The main window's hook: the active tab's SSH session, or none. */
  setSession(ssh: FilesTarget | null): void {
    this.setTarget(ssh);
  }

  setTarget(target: FilesTarget | null): void {
    const step = this.#model.setTarget(target);
    const id = target?.sessionId ?? null;
    this.#panel.classList.toggle("disconnected", id === null);
    if (step.clear) {
      // Nothing of another session's listing stays on screen or in reach of an action.
      this.#setSelection(new Set());
      this.#path.value = shownPath(this.#model.view()?.path ?? "");
      this.#setStatus(() => "");
      this.#drawList();
    }
    if (id === null) return;
    if (step.isNew) this.onNewSession();
    this.#showFollow(this.#model.view()!.follow);
    if (step.list !== null) void this.list(step.list);
  }

  /** Lists a directory of the active session; only the newest listing of the active session is shown. */
  async list(path: string): Promise<void> {
    const ticket = this.#model.begin();
    if (ticket === null) return;
    this.#setStatus(() => t("files.loading"));
    try {
      const listing = await api.sftpList<Listing>(ticket.sessionId, path);
      const before = this.#model.shown;
      if (!this.#model.answer(ticket, listing)) return;
      this.#path.value = shownPath(listing.path);
      this.#setSelection(new Set());
      // A folder listed again (a refresh, after a change) stays where the user had scrolled it.
      this.#drawList(before?.sessionId === ticket.sessionId && before.path === listing.path);
      this.#setStatus(() => statusText(t, this.#entries));
    } catch (err) {
      if (!this.#model.current(ticket)) return;
      const text = errorText(err);
      this.#setStatus(() => text);
    }
  }

  get #entries(): RemoteEntry[] {
    return this.#model.shown?.entries ?? [];
  }

  get #currentPath(): string {
    return this.#model.currentPath;
  }

  /** The directory that refresh lists: the one on screen, else the session's remembered one. */
  #here(): string {
    return this.#model.shown ? this.#currentPath : (this.#model.view()?.path ?? "");
  }

  /**
   * Why an action made on `origin` may not reach its server (the listing's
   * session has ended), or null when it may.
   */
  #gone(origin: Origin): string | null {
    return origin.target.live() ? null : t("files.sessionGone", { server: origin.target.connection.name });
  }

  /** Whether an action made on `origin` may go on; an alert says why not. */
  #usable(origin: Origin): boolean {
    const gone = this.#gone(origin);
    if (gone !== null) alertText(gone);
    return gone === null;
  }

  #build(): void {
    const on = (button: HTMLButtonElement, run: () => void) => this.listen(button, "click", run);
    const up = this.#button("files-up", "up", "files.upTip");
    const home = this.#button("files-home", "home", "files.homeTip");
    const refresh = this.#button("files-refresh", "refresh", "files.refreshTip");
    const upload = this.#button("files-upload", "upload", "files.uploadTip");
    const download = this.#button("files-download", "download", "files.downloadTip");
    const mkdir = this.#button("files-mkdir", "folder-plus", "files.mkdirTip");
    const sep = el("span", "tb-sep");
    this.#toolbar.append(up, home, refresh, this.#follow, sep, upload, download, mkdir);
    on(up, () => void this.list(parentPath(this.#currentPath)));
    on(home, () => void this.list(""));
    on(refresh, () => void this.list(this.#here()));
    on(this.#follow, () => this.#toggleFollow());
    on(upload, () => void this.#upload(this.#model.shown));
    on(download, () => void this.#download(this.#model.shown, selectedFiles(this.#entries, this.#selection)));
    on(mkdir, () => void this.#newFolder(this.#model.shown));

    this.#path.id = "files-path";
    this.#path.type = "text";
    this.#path.spellcheck = false;
    this.#path.autocomplete = "off";
    this.#path.dataset.i18nPlaceholder = "files.pathPlaceholder";
    this.#path.dataset.i18nTitle = "files.pathTip";
    this.listen(this.#path, "keydown", (event: KeyboardEvent) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      const text = this.#path.value.trim();
      void this.list(text === "" ? "/" : text);
    });

    this.#empty.id = "files-empty";
    this.#empty.append(icon("folder"), el("p", undefined, ""));
    this.#empty.querySelector("p")!.dataset.i18n = "files.empty";
    this.#list.id = "files-list";
    this.#list.tabIndex = 0;
    this.#list.setAttribute("role", "listbox");
    this.#list.setAttribute("aria-multiselectable", "true");
    this.#list.dataset.i18nAria = "files.listName";
    this.#listenRows();

    this.#statusLine.id = "files-status";
    this.#panel.replaceChildren(this.#toolbar, this.#path, this.#empty, this.#list, this.#transfer.root, this.#statusLine);
    applyTexts(FILES_TEXTS, this.#panel);
  }

  #button(id: string, name: IconName, tip: string): HTMLButtonElement {
    const button = el("button", "tb-btn icon-only");
    button.id = id;
    button.type = "button";
    button.dataset.i18nTitle = tip;
    button.dataset.i18nAria = tip;
    button.append(icon(name));
    return button;
  }

  #redraw(): void {
    applyTexts(FILES_TEXTS, this.#panel);
    if (!this.#model.target?.sessionId) return;
    this.#rows.redraw();
    this.#markSelection();
    this.#statusLine.textContent = this.#status();
  }

  #setStatus(text: () => string): void {
    this.#status = text;
    this.#statusLine.textContent = text();
  }

  #showFollow(on: boolean): void {
    this.#follow.classList.toggle("active", on);
    this.#follow.setAttribute("aria-pressed", String(on));
  }

  #toggleFollow(): void {
    const view = this.#model.view();
    if (!view) return;
    view.follow = !view.follow;
    this.#showFollow(view.follow);
    const cwd = this.#model.target?.cwd ?? null;
    if (view.follow && cwd !== null) {
      view.cwd = cwd;
      void this.list(cwd);
    }
  }

  /** Whether the first row is "..": every directory but the root has one. */
  get #hasUp(): boolean {
    return this.#model.shown !== null && this.#currentPath !== "/";
  }

  /** The entry of row `index`, or null for the ".." row or no row. */
  #entryAt(index: number): RemoteEntry | null {
    return this.#entries[index - (this.#hasUp ? 1 : 0)] ?? null;
  }

  #rowOf(entry: RemoteEntry): number {
    return this.#entries.indexOf(entry) + (this.#hasUp ? 1 : 0);
  }

  #drawList(keepScroll = false): void {
    const connected = Boolean(this.#model.target?.sessionId);
    this.#empty.hidden = connected;
    if (!keepScroll) this.#list.scrollTop = 0;
    this.#list.removeAttribute("aria-activedescendant");
    this.#rows.reset((this.#hasUp ? 1 : 0) + this.#entries.length);
  }

  #drawRow(index: number): HTMLElement {
    const entry = this.#entryAt(index);
    const row = entry ? this.#entryRow(entry) : this.#row("..", "up", "");
    row.id = `files-row-${index}`;
    row.dataset.index = String(index);
    // Only a window of the rows is in the page: each tells where it stands among them all.
    row.setAttribute("aria-setsize", String(this.#rows.count));
    row.setAttribute("aria-posinset", String(index + 1));
    if (!entry) row.dataset.path = "..";
    return row;
  }

  #row(name: string, iconName: IconName, size: string): HTMLElement {
    const row = el("div", "files-row");
    row.setAttribute("role", "option");
    row.append(icon(iconName), el("span", "files-name", name));
    row.append(el("span", "files-size", size));
    return row;
  }

  #entryRow(entry: RemoteEntry): HTMLElement {
    const locale = currentLocale();
    const row = this.#row(shownPath(entry.name), entry.isDir ? "folder" : "file", entry.isDir ? "" : formatBytes(entry.size, locale));
    if (entry.isLink) row.querySelector(".files-name")!.after(icon("link", "files-link"));
    row.dataset.path = entry.path;
    const selected = this.#selection.has(entry.path);
    row.classList.toggle("selected", selected);
    row.setAttribute("aria-selected", String(selected));
    row.classList.toggle("dim", entry.name.startsWith("."));
    let tip = `${shownPath(entry.path)}\n${formatMode(entry.mode)}  ${formatDateTime(entry.modified, locale)}`;
    if (entry.isLink) tip += `\n${t("files.symlink")}`;
    row.title = tip;
    return row;
  }

  // One set of listeners on the list serves every row, drawn now or later.
  #listenRows(): void {
    const rowOf = (event: Event) => (event.target as HTMLElement).closest<HTMLElement>(".files-row");
    this.listen(this.#list, "click", (event: MouseEvent) => {
      const entry = this.#entryAt(Number(rowOf(event)?.dataset.index ?? -1));
      if (!entry) return;
      this.#setSelection(clickSelection(this.#selection, entry.path, event.ctrlKey || event.metaKey), entry.path);
    });
    this.listen(this.#list, "dblclick", (event: MouseEvent) => {
      const row = rowOf(event);
      if (!row) return;
      const entry = this.#entryAt(Number(row.dataset.index));
      if (entry) this.#activate(entry);
      else if (this.#hasUp) void this.list(parentPath(this.#currentPath));
    });
    this.listen(this.#list, "contextmenu", (event: MouseEvent) => {
      const row = rowOf(event);
      event.preventDefault();
      const origin = this.#model.shown;
      if (!origin) return;
      if (row) {
        const entry = this.#entryAt(Number(row.dataset.index));
        if (entry) this.#openEntryMenu(origin, entry, event.clientX, event.clientY);
        return;
      }
      showContextMenu(event.clientX, event.clientY, this.#backgroundMenu(origin));
    });
    this.listen(this.#list, "keydown", (event: KeyboardEvent) => this.#key(event));
  }

  /** The selection becomes `next`; `lead`, when given, is the entry the keyboard acts on from now. */
  #setSelection(next: Set<string>, lead?: string): void {
    this.#selection = next;
    if (lead !== undefined) this.#lead = lead;
    else if (next.size === 0) this.#lead = null;
    this.#markSelection();
  }

  #markSelection(): void {
    let active: string | null = null;
    for (const row of this.#rows.drawn().values()) {
      const path = row.dataset.path ?? "";
      const on = this.#selection.has(path);
      row.classList.toggle("selected", on);
      row.setAttribute("aria-selected", String(on));
      if (on && path === this.#lead) active = row.id;
    }
    if (active === null) this.#list.removeAttribute("aria-activedescendant");
    else this.#list.setAttribute("aria-activedescendant", active);
  }

  #activate(entry: RemoteEntry): void {
    if (entry.isDir) void this.list(entry.path);
    else void this.#download(this.#model.shown, [entry]);
  }

  /** The selected entry the keyboard acts on: the lead when selected, else the last selected. */
  #keyEntry(selected: readonly RemoteEntry[]): RemoteEntry | null {
    return selected.find((e) => e.path === this.#lead) ?? selected[selected.length - 1] ?? null;
  }

  // Arrows, the page keys, Home and End move a single selection; Enter opens
  // it, Backspace goes up, Delete deletes, F2 renames; the menu key and
  // Shift+F10 open the selected entry's menu at its row.
  #key(event: KeyboardEvent): void {
    const origin = this.#model.shown;
    if (!origin) return;
    const selected = this.#entries.filter((e) => this.#selection.has(e.path));
    const current = this.#keyEntry(selected);
    const move = keyTarget(event.key, current ? this.#entries.indexOf(current) : -1, this.#entries.length, pageRows(this.#rows.view()));
    if (move !== null && !event.altKey && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      const entry = this.#entries[move]!;
      this.#rows.reveal(this.#rowOf(entry));
      this.#setSelection(new Set([entry.path]), entry.path);
    } else if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      // Handled here, the key does not go on to the web view, which would
      // send the list a context menu of its own at the list's corner.
      event.preventDefault();
      this.#keyMenu(origin, current);
    } else if (event.key === "F2" && selected.length === 1) {
      event.preventDefault();
      void this.#rename(origin, selected[0]!);
    } else if (event.key === "Enter" && selected.length === 1) {
      event.preventDefault();
      this.#activate(selected[0]!);
    } else if (event.key === "Backspace") {
      event.preventDefault();
      void this.list(parentPath(this.#currentPath));
    } else if (event.key === "Delete" && selected.length > 0) {
      event.preventDefault();
      void this.#delete(origin, selected);
    }
  }

  /** The keyboard's menu: the entry's at its row, or with nothing selected the list's at its top. */
  #keyMenu(origin: Origin, entry: RemoteEntry | null): void {
    const row = entry ? this.#rows.reveal(this.#rowOf(entry)) : undefined;
    if (entry && row) {
      const box = row.getBoundingClientRect();
      this.#openEntryMenu(origin, entry, box.left + ROW_PX, box.bottom);
    } else {
      const box = this.#list.getBoundingClientRect();
      showContextMenu(box.left + ROW_PX, box.top + ROW_PX / 2, this.#backgroundMenu(origin));
    }
  }

  /** An entry's menu: an entry outside the selection becomes the selection first. */
  #openEntryMenu(origin: Origin, entry: RemoteEntry, x: number, y: number): void {
    if (!this.#selection.has(entry.path)) this.#setSelection(new Set([entry.path]), entry.path);
    showContextMenu(x, y, this.#entryMenu(origin, entry));
  }

  // The menus are built on the listing on screen; their actions keep to it.
  #entryMenu(origin: Origin, entry: RemoteEntry): MenuEntry[] {
    const selected = origin.entries.filter((e) => this.#selection.has(e.path));
    const files = selectedFiles(origin.entries, this.#selection);
    const items: MenuEntry[] = [];
    if (entry.isDir) items.push({ label: t("files.open"), icon: "folder-open", action: () => void this.list(entry.path) });
    items.push({
      label: files.length > 1 ? t("files.downloadMany", { n: files.length }) : t("files.download"),
      icon: "download",
      disabled: files.length === 0,
      action: () => void this.#download(origin, files),
    });
    items.push({ label: t("files.openInTerminal"), icon: "ssh", action: () => this.#cd(origin, entry.isDir ? entry.path : origin.path) });
    items.push("separator");
    items.push({ label: t("files.rename"), icon: "rename", disabled: selected.length !== 1, action: () => void this.#rename(origin, entry) });
    items.push({ label: t("files.copyPath"), icon: "copy", action: () => void writeClipboard(visibleControls(shownPath(entry.path))) });
    items.push("separator");
    items.push({ label: t("files.delete"), icon: "delete", danger: true, action: () => void this.#delete(origin, selected) });
    return items;
  }

  #backgroundMenu(origin: Origin): MenuEntry[] {
    return [
      { label: t("files.uploadHere"), icon: "upload", action: () => void this.#upload(origin) },
      { label: t("files.newFolder"), icon: "folder-plus", action: () => void this.#newFolder(origin) },
      { label: t("files.refresh"), icon: "refresh", action: () => void this.list(this.#here()) },
      "separator",
      { label: t("files.openFolderInTerminal"), icon: "ssh", action: () => this.#cd(origin, origin.path) },
      { label: t("files.copyPath"), icon: "copy", action: () => void writeClipboard(visibleControls(shownPath(origin.path))) },
    ];
  }

  // A server-chosen name must never run anything when typed: names with
  // control characters are refused, everything else is single-quoted.
  #cd(origin: Origin, dir: string): void {
    const line = cdLine(dir);
    if (line === null) {
      alertText(t("files.controlChars"));
      return;
    }
    if (this.#usable(origin)) origin.target.send(line);
  }

  async #download(origin: Origin | null, files: RemoteEntry[]): Promise<void> {
    const paths = files.filter((f) => !f.isDir).map((f) => f.path);
    if (!origin || paths.length === 0) return;
    const start = await downloadDir().catch(() => undefined);
    const chosen = await openDialog({ title: t("files.downloadTo"), directory: true, ...(start ? { defaultPath: start } : {}) });
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!folder || !this.#usable(origin)) return;
    await this.#transfer.run(t("files.downloading"), (channel) => api.sftpDownload(origin.sessionId, paths, folder, channel as never));
  }

  async #upload(origin: Origin | null): Promise<void> {
    if (!origin) return;
    const dir = origin.path;
    const chosen = await openDialog({ title: t("files.uploadTo", { path: shownPath(dir) }), multiple: true });
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0 || !this.#usable(origin)) return;
    await this.#transfer.run(t("files.uploading"), (channel) => api.sftpUpload(origin.sessionId, paths, dir, channel as never));
    this.#listAgain(origin);
  }

  async #newFolder(origin: Origin | null): Promise<void> {
    if (!origin) return;
    const dir = origin.path;
    const name = await promptDialog({
      title: t("files.newFolderTitle"),
      label: t("files.inside", { path: shownPath(dir) }),
      action: t("files.create"),
      submit: async (text) => {
        if (!validName(text)) throw new Error(t("files.invalidName"));
        const gone = this.#gone(origin);
        if (gone !== null) throw new Error(gone);
        await api.sftpMkdir(origin.sessionId, dir, text.trim());
      },
    });
    if (name !== null) this.#listAgain(origin);
  }

  async #rename(origin: Origin, entry: RemoteEntry): Promise<void> {
    const name = await promptDialog({
      title: t("files.renameTitle"),
      label: shownPath(entry.path),
      value: entry.name,
      action: t("files.renameAction"),
      submit: async (text) => {
        if (!validName(text)) throw new Error(t("files.invalidName"));
        const gone = this.#gone(origin);
        if (gone !== null) throw new Error(gone);
        await api.sftpRename(origin.sessionId, entry.path, renameTarget(entry.path, text));
      },
    });
    if (name !== null) this.#listAgain(origin);
  }

  async #delete(origin: Origin, entries: RemoteEntry[]): Promise<void> {
    if (entries.length === 0) return;
    const question =
      entries.length === 1
        ? t("files.confirmDeleteOne", { name: shownPath(entries[0]!.name) })
        : t("files.confirmDeleteMany", { n: entries.length });
    if (!(await confirmText(question)) || !this.#usable(origin)) return;
    try {
      for (const entry of entries) await api.sftpDelete(origin.sessionId, entry.path, entry.isDir);
    } catch (err) {
      alertText(errorText(err));
    }
    this.#listAgain(origin);
  }

  /** Lists the action's directory again while it is still the one on screen. */
  #listAgain(origin: Origin): void {
    if (this.#model.showing(origin.sessionId, origin.path)) void this.list(origin.path);
  }
}

/** Builds the panel; `onNewSession` runs the first time a session id is met. */
export function createFilesPanel(onNewSession: () => void): FilesPanel {
  return new FilesPanel(onNewSession);
}
