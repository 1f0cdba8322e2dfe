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
import { formatBytes, formatDateTime, formatMode, parentPath } from "../core/format.js";
import { currentLocale, onLanguageChange, translator } from "../core/i18n.js";
import { Disposable } from "../disposable.js";
import { applyTexts, byId, el, icon } from "../dom.js";
import type { IconName } from "../icons.js";
import { showContextMenu, type MenuEntry } from "../menu.js";
import { promptDialog } from "../prompt.js";
import { alertText, Channel, confirmText, downloadDir, openDialog } from "../shell.js";
import { FILES_TEXTS } from "../texts/files.js";

const t = translator(FILES_TEXTS);

/** What the main window tells the panel about the active tab. */
export interface FilesTarget {
  sessionId: string | null;
  cwd: string | null;
  send: (text: string) => void;
}

interface SessionView {
  path: string;
  follow: boolean;
}

const TRANSFER_HIDE_MS = 4000;

export class FilesPanel extends Disposable {
  #target: FilesTarget | null = null;
  readonly #views = new Map<string, SessionView>();
  readonly #seen = new Set<string>();
  #entries: RemoteEntry[] = [];
  #currentPath = "";
  #selection = new Set<string>();
  #listings = 0;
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
    const previous = this.#target?.sessionId ?? null;
    this.#target = target;
    const id = target?.sessionId ?? null;
    this.#panel.classList.toggle("disconnected", id === null);
    if (id === null) {
      this.#entries = [];
      this.#currentPath = "";
      this.#selection.clear();
      this.#path.value = "";
      this.#status = () => "";
      this.#drawList();
      this.#statusLine.textContent = "";
      return;
    }
    let view = this.#views.get(id);
    if (!view) {
      view = { path: target?.cwd ?? "", follow: true };
      this.#views.set(id, view);
    }
    if (!this.#seen.has(id)) {
      this.#seen.add(id);
      this.onNewSession();
    }
    this.#showFollow(view.follow);
    const cwd = target?.cwd ?? null;
    if (view.follow && cwd !== null && cwd !== this.#currentPath) {
      view.path = cwd;
      void this.list(cwd);
    } else if (id !== previous) {
      void this.list(view.path);
    }
  }

  /** Lists a directory; only the newest listing of the active session is shown. */
  async list(path: string): Promise<void> {
    const id = this.#target?.sessionId ?? null;
    if (id === null) return;
    const mine = ++this.#listings;
    this.#setStatus(() => t("files.loading"));
    try {
      const listing = await api.sftpList<Listing>(id, path);
      if (mine !== this.#listings || this.#target?.sessionId !== id) return;
      this.#entries = listing.entries;
      this.#currentPath = listing.path;
      const view = this.#views.get(id);
      if (view) view.path = listing.path;
      this.#path.value = shownPath(listing.path);
      this.#selection = new Set();
      this.#drawList();
      this.#setStatus(() => statusText(t, this.#entries));
    } catch (err) {
      if (mine !== this.#listings || this.#target?.sessionId !== id) return;
      const text = errorText(err);
      this.#setStatus(() => text);
    }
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
    on(refresh, () => void this.list(this.#currentPath));
    on(this.#follow, () => this.#toggleFollow());
    on(upload, () => void this.#upload());
    on(download, () => void this.#download(selectedFiles(this.#entries, this.#selection)));
    on(mkdir, () => void this.#newFolder());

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
      if (this.#target?.sessionId) showContextMenu(event.clientX, event.clientY, this.#backgroundMenu());
    });
    this.listen(this.#list, "keydown", (event: KeyboardEvent) => this.#key(event));

    this.#transfer.id = "files-transfer";
    this.#transfer.hidden = true;
    this.#transferLabel.id = "files-transfer-label";
    this.#transferFill.id = "files-transfer-fill";
    const bar = el("div", "files-transfer-bar");
    bar.append(this.#transferFill);
    this.#transfer.append(this.#transferLabel, bar);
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
    if (!this.#target?.sessionId) return;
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
    const id = this.#target?.sessionId;
    const view = id ? this.#views.get(id) : undefined;
    if (!view) return;
    view.follow = !view.follow;
    this.#showFollow(view.follow);
    const cwd = this.#target?.cwd ?? null;
    if (view.follow && cwd !== null) void this.list(cwd);
  }

  #drawList(): void {
    const connected = Boolean(this.#target?.sessionId);
    this.#empty.hidden = connected;
    const rows: HTMLElement[] = [];
    if (connected && this.#currentPath !== "" && this.#currentPath !== "/") {
      const up = this.#row("..", "up", "");
      up.dataset.path = "..";
      this.listen(up, "dblclick", () => void this.list(parentPath(this.#currentPath)));
      rows.push(up);
    }
    if (connected) for (const entry of this.#entries) rows.push(this.#entryRow(entry));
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
      if (!this.#selection.has(entry.path)) {
        this.#selection = new Set([entry.path]);
        this.#markSelection();
      }
      showContextMenu(event.clientX, event.clientY, this.#entryMenu(entry));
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
    else void this.#download([entry]);
  }

  // Arrows move a single selection, Enter opens it, Backspace goes up, Delete deletes.
  #key(event: KeyboardEvent): void {
    if (!this.#target?.sessionId) return;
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
      void this.#delete(selected);
    }
  }

  #entryMenu(entry: RemoteEntry): MenuEntry[] {
    const selected = this.#entries.filter((e) => this.#selection.has(e.path));
    const files = selectedFiles(this.#entries, this.#selection);
    const items: MenuEntry[] = [];
    if (entry.isDir) items.push({ label: t("files.open"), icon: "folder-open", action: () => void this.list(entry.path) });
    items.push({
      label: files.length > 1 ? t("files.downloadMany", { n: files.length }) : t("files.download"),
      icon: "download",
      disabled: files.length === 0,
      action: () => void this.#download(files),
    });
    items.push({ label: t("files.openInTerminal"), icon: "ssh", action: () => this.#cd(entry.isDir ? entry.path : this.#currentPath) });
    items.push("separator");
    items.push({ label: t("files.rename"), icon: "rename", disabled: selected.length !== 1, action: () => void this.#rename(entry) });
    items.push({ label: t("files.copyPath"), icon: "copy", action: () => void writeClipboard(shownPath(entry.path)) });
    items.push("separator");
    items.push({ label: t("files.delete"), icon: "delete", danger: true, action: () => void this.#delete(selected) });
    return items;
  }

  #backgroundMenu(): MenuEntry[] {
    return [
      { label: t("files.uploadHere"), icon: "upload", action: () => void this.#upload() },
      { label: t("files.newFolder"), icon: "folder-plus", action: () => void this.#newFolder() },
      { label: t("files.refresh"), icon: "refresh", action: () => void this.list(this.#currentPath) },
      "separator",
      { label: t("files.openFolderInTerminal"), icon: "ssh", action: () => this.#cd(this.#currentPath) },
      { label: t("files.copyPath"), icon: "copy", action: () => void writeClipboard(shownPath(this.#currentPath)) },
    ];
  }

  // A server-chosen name must never run anything when typed: names with
  // control characters are refused, everything else is single-quoted.
  #cd(dir: string): void {
    const line = cdLine(dir);
    if (line === null) {
      alertText(t("files.controlChars"));
      return;
    }
    this.#target?.send(line);
  }

  async #transferRun(verb: string, run: (channel: Channel<TransferProgress>) => Promise<unknown>): Promise<boolean> {
    const channel = new Channel<TransferProgress>((p) => {
      this.#showTransfer();
      this.#transferFill.style.width = `${progressPercent(p)}%`;
      this.#transferLabel.textContent = progressLabel(t, verb, p, currentLocale());
    });
    let ok = true;
    try {
      await run(channel);
      this.#transferLabel.textContent = t("files.transferDone", { verb });
    } catch (err) {
      ok = false;
      this.#showTransfer();
      this.#transferLabel.textContent = t("files.transferFailed", { error: errorText(err) });
    } finally {
      channel.close();
    }
    if (this.#hideTimer !== null) clearTimeout(this.#hideTimer);
    this.#hideTimer = setTimeout(() => {
      this.#transfer.hidden = true;
      this.#hideTimer = null;
    }, TRANSFER_HIDE_MS);
    return ok;
  }

  #showTransfer(): void {
    if (this.#hideTimer !== null) clearTimeout(this.#hideTimer);
    this.#hideTimer = null;
    this.#transfer.hidden = false;
  }

  async #download(files: RemoteEntry[]): Promise<void> {
    const id = this.#target?.sessionId;
    const paths = files.filter((f) => !f.isDir).map((f) => f.path);
    if (!id || paths.length === 0) return;
    const start = await downloadDir().catch(() => undefined);
    const chosen = await openDialog({ title: t("files.downloadTo"), directory: true, ...(start ? { defaultPath: start } : {}) });
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!folder) return;
    await this.#transferRun(t("files.downloading"), (channel) => api.sftpDownload(id, paths, folder, channel as never));
  }

  async #upload(): Promise<void> {
    const id = this.#target?.sessionId;
    if (!id) return;
    const dir = this.#currentPath;
    const chosen = await openDialog({ title: t("files.uploadTo", { path: shownPath(dir) }), multiple: true });
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    await this.#transferRun(t("files.uploading"), (channel) => api.sftpUpload(id, paths, dir, channel as never));
    if (this.#currentPath === dir && this.#target?.sessionId === id) void this.list(dir);
  }

  async #newFolder(): Promise<void> {
    const id = this.#target?.sessionId;
    if (!id) return;
    const dir = this.#currentPath;
    const name = await promptDialog({
      title: t("files.newFolderTitle"),
      label: t("files.inside", { path: shownPath(dir) }),
      action: t("files.create"),
      submit: async (text) => {
        if (!validName(text)) throw new Error(t("files.invalidName"));
        await api.sftpMkdir(id, dir, text.trim());
      },
    });
    if (name !== null) void this.list(dir);
  }

  async #rename(entry: RemoteEntry): Promise<void> {
    const id = this.#target?.sessionId;
    if (!id) return;
    const name = await promptDialog({
      title: t("files.renameTitle"),
      label: shownPath(entry.path),
      value: entry.name,
      action: t("files.renameAction"),
      submit: async (text) => {
        if (!validName(text)) throw new Error(t("files.invalidName"));
        await api.sftpRename(id, entry.path, renameTarget(entry.path, text));
      },
    });
    if (name !== null) void this.list(this.#currentPath);
  }

  async #delete(entries: RemoteEntry[]): Promise<void> {
    const id = this.#target?.sessionId;
    if (!id || entries.length === 0) return;
    const question =
      entries.length === 1
        ? t("files.confirmDeleteOne", { name: shownPath(entries[0]!.name) })
        : t("files.confirmDeleteMany", { n: entries.length });
    if (!(await confirmText(question))) return;
    try {
      for (const entry of entries) await api.sftpDelete(id, entry.path, entry.isDir);
    } catch (err) {
      alertText(errorText(err));
    }
    void this.list(this.#currentPath);
  }
}

/** Builds the panel; `onNewSession` runs the first time a session id is met. */
export function createFilesPanel(onNewSession: () => void): FilesPanel {
  return new FilesPanel(onNewSession);
}
