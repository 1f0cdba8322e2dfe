// The remote files panel of the sidebar: browses the server of the active
// SSH tab over its SFTP channel, follows the terminal's folder, transfers
// files with a progress bar, and creates, renames and deletes entries.
import { api } from "../api.js";
import { writeClipboard } from "../clipboard.js";
import { errorText } from "../core/errors.js";
import {
  cdLine,
  clickSelection,
  progressLabel,
  progressPercent,
  renameTarget,
  selectedFiles,
  shownPath,
  statusText,
  validName,
  type Listing,
  type RemoteEntry,
  type TransferProgress,
} from "../core/files.js";
import { FilesSessions, type PanelTarget, type ShownListing } from "../core/files-session.js";
import { formatBytes, formatDateTime, formatMode, parentPath } from "../core/format.js";
import { currentLocale, onLanguageChange, translator } from "../core/i18n.js";
import { visibleControls } from "../core/terminal-text.js";
import { Disposable } from "../disposable.js";
import { applyTexts, byId, el, icon } from "../dom.js";
import type { IconName } from "../icons.js";
import { showContextMenu, type MenuEntry } from "../menu.js";
import { promptDialog } from "../prompt.js";
import { alertText, Channel, confirmText, downloadDir, openDialog } from "../shell.js";
import { FILES_TEXTS } from "../texts/files.js";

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

/** How long the line of a finished transfer stays; a failure stays until the next transfer or a dismiss. */
const TRANSFER_HIDE_MS = 4000;

export class FilesPanel extends Disposable {
  readonly #model = new FilesSessions<FilesTarget>();
  #selection = new Set<string>();
  #status: () => string = () => "";
  #hideTimer: ReturnType<typeof setTimeout> | null = null;

  readonly #panel = byId("files-panel");
  readonly #toolbar = el("div", "files-toolbar");
  readonly #follow = this.#button("files-follow", "crosshairs", "files.followTip");
  readonly #path = el("input", "files-path");
  readonly #empty = el("div", "files-empty");
  readonly #list = el("div", "files-list");
  readonly #transfer = el("div", "files-transfer");
  readonly #transferLabel = el("div", "files-transfer-label");
  readonly #transferDismiss = this.#button("files-transfer-dismiss", "close", "files.dismiss");
  readonly #transferFill = el("div", "files-transfer-fill");
  readonly #statusLine = el("div", "files-status");

  constructor(private readonly onNewSession: () => void) {
    super();
    this.#build();
    this.register(onLanguageChange(() => this.#redraw()));
    this.register(() => this.#hideTimer !== null && clearTimeout(this.#hideTimer));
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
      this.#selection = new Set();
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
      if (!this.#model.answer(ticket, listing)) return;
      this.#path.value = shownPath(listing.path);
      this.#selection = new Set();
      this.#drawList();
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
    this.listen(this.#list, "contextmenu", (event: MouseEvent) => {
      if ((event.target as HTMLElement).closest(".files-row")) return;
      event.preventDefault();
      const origin = this.#model.shown;
      if (origin) showContextMenu(event.clientX, event.clientY, this.#backgroundMenu(origin));
    });
    this.listen(this.#list, "keydown", (event: KeyboardEvent) => this.#key(event));

    this.#transfer.id = "files-transfer";
    this.#transfer.hidden = true;
    this.#transferLabel.id = "files-transfer-label";
    this.#transferFill.id = "files-transfer-fill";
    this.#transferDismiss.hidden = true;
    this.listen(this.#transferDismiss, "click", () => this.#clearTransfer());
    const head = el("div", "files-transfer-head");
    head.append(this.#transferLabel, this.#transferDismiss);
    const bar = el("div", "files-transfer-bar");
    bar.append(this.#transferFill);
    this.#transfer.append(head, bar);
    this.#statusLine.id = "files-status";
    this.#panel.replaceChildren(this.#toolbar, this.#path, this.#empty, this.#list, this.#transfer, this.#statusLine);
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
    this.#drawList();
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

  #drawList(): void {
    const connected = Boolean(this.#model.target?.sessionId);
    this.#empty.hidden = connected;
    const rows: HTMLElement[] = [];
    if (this.#model.shown && this.#currentPath !== "/") {
      const up = this.#row("..", "up", "");
      up.dataset.path = "..";
      this.listen(up, "dblclick", () => void this.list(parentPath(this.#currentPath)));
      rows.push(up);
    }
    for (const entry of this.#entries) rows.push(this.#entryRow(entry));
    this.#list.replaceChildren(...rows);
  }

  #row(name: string, iconName: IconName, size: string): HTMLElement {
    const row = el("div", "files-row");
    row.setAttribute("role", "option");
    row.append(icon(iconName), el("span", "files-name", name));
    row.append(el("span", "files-size", size));
    return row;
  }

  #entryRow(entry: RemoteEntry): HTMLElement {
    const row = this.#row(shownPath(entry.name), entry.isDir ? "folder" : "file", entry.isDir ? "" : formatBytes(entry.size, currentLocale()));
    if (entry.isLink) row.querySelector(".files-name")!.after(icon("link", "files-link"));
    row.dataset.path = entry.path;
    row.classList.toggle("selected", this.#selection.has(entry.path));
    row.setAttribute("aria-selected", String(this.#selection.has(entry.path)));
    row.classList.toggle("dim", entry.name.startsWith("."));
    let tip = `${shownPath(entry.path)}\n${formatMode(entry.mode)}  ${formatDateTime(entry.modified, currentLocale())}`;
    if (entry.isLink) tip += `\n${t("files.symlink")}`;
    row.title = tip;
    this.listen(row, "click", (event: MouseEvent) => {
      this.#selection = clickSelection(this.#selection, entry.path, event.ctrlKey || event.metaKey);
      this.#markSelection();
    });
    this.listen(row, "dblclick", () => this.#activate(entry));
    this.listen(row, "contextmenu", (event: MouseEvent) => {
      event.preventDefault();
      const origin = this.#model.shown;
      if (!origin) return;
      if (!this.#selection.has(entry.path)) {
        this.#selection = new Set([entry.path]);
        this.#markSelection();
      }
      showContextMenu(event.clientX, event.clientY, this.#entryMenu(origin, entry));
    });
    return row;
  }

  #markSelection(): void {
    for (const row of this.#list.querySelectorAll<HTMLElement>(".files-row")) {
      const on = this.#selection.has(row.dataset.path ?? "");
      row.classList.toggle("selected", on);
      row.setAttribute("aria-selected", String(on));
    }
  }

  #activate(entry: RemoteEntry): void {
    if (entry.isDir) void this.list(entry.path);
    else void this.#download(this.#model.shown, [entry]);
  }

  // Arrows move a single selection, Enter opens it, Backspace goes up, Delete deletes.
  #key(event: KeyboardEvent): void {
    const origin = this.#model.shown;
    if (!origin) return;
    const selected = this.#entries.filter((e) => this.#selection.has(e.path));
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (this.#entries.length === 0) return;
      const at = selected.length ? this.#entries.indexOf(selected[selected.length - 1]!) : -1;
      const next = Math.max(0, Math.min(this.#entries.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)));
      this.#selection = new Set([this.#entries[next]!.path]);
      this.#markSelection();
      this.#list.querySelector(".files-row.selected")?.scrollIntoView({ block: "nearest" });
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

  async #transferRun(verb: string, run: (channel: Channel<TransferProgress>) => Promise<unknown>): Promise<boolean> {
    // A new transfer takes the line: an earlier failure has had its say.
    this.#clearTransfer();
    const channel = new Channel<TransferProgress>((p) => {
      this.#showTransfer();
      this.#transferFill.style.width = `${progressPercent(p)}%`;
      this.#transferLabel.textContent = progressLabel(t, verb, p, currentLocale());
    });
    let ok = true;
    try {
      await run(channel);
      this.#transferLabel.textContent = t("files.transferDone", { verb });
      this.#hideTimer = setTimeout(() => {
        this.#transfer.hidden = true;
        this.#hideTimer = null;
      }, TRANSFER_HIDE_MS);
    } catch (err) {
      ok = false;
      this.#showFailure(t("files.transferFailed", { error: errorText(err) }));
    } finally {
      channel.close();
    }
    return ok;
  }

  #showTransfer(): void {
    if (this.#hideTimer !== null) clearTimeout(this.#hideTimer);
    this.#hideTimer = null;
    this.#transfer.hidden = false;
  }

  /**
   * The whole message of a failed transfer, wrapped, and as the line's
   * tooltip: the decisive part ("Permission denied") comes last. It stays
   * until the next transfer starts or the user dismisses it.
   */
  #showFailure(text: string): void {
    this.#showTransfer();
    this.#transfer.classList.add("failed");
    this.#transferLabel.textContent = text;
    this.#transferLabel.title = text;
    this.#transferDismiss.hidden = false;
  }

  #clearTransfer(): void {
    if (this.#hideTimer !== null) clearTimeout(this.#hideTimer);
    this.#hideTimer = null;
    this.#transfer.hidden = true;
    this.#transfer.classList.remove("failed");
    this.#transferLabel.textContent = "";
    this.#transferLabel.removeAttribute("title");
    this.#transferDismiss.hidden = true;
    this.#transferFill.style.width = "0";
  }

  async #download(origin: Origin | null, files: RemoteEntry[]): Promise<void> {
    const paths = files.filter((f) => !f.isDir).map((f) => f.path);
    if (!origin || paths.length === 0) return;
    const start = await downloadDir().catch(() => undefined);
    const chosen = await openDialog({ title: t("files.downloadTo"), directory: true, ...(start ? { defaultPath: start } : {}) });
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!folder || !this.#usable(origin)) return;
    await this.#transferRun(t("files.downloading"), (channel) => api.sftpDownload(origin.sessionId, paths, folder, channel as never));
  }

  async #upload(origin: Origin | null): Promise<void> {
    if (!origin) return;
    const dir = origin.path;
    const chosen = await openDialog({ title: t("files.uploadTo", { path: shownPath(dir) }), multiple: true });
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0 || !this.#usable(origin)) return;
    await this.#transferRun(t("files.uploading"), (channel) => api.sftpUpload(origin.sessionId, paths, dir, channel as never));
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
