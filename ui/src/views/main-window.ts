// The main window: holds the current tree payload, wires the toolbar, the
// sidebar, the status bar, the language menu and the About dialog, and
// offers the places where the other views plug in.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { currentLanguage, languageOf, LANGUAGES, setLanguage, translator } from "../core/i18n.js";
import { emptyTree } from "../core/format.js";
import { isChange, patchPayload, type TreeReply } from "../core/tree-change.js";
import type { TreeChange } from "../core/tree-index.js";
import { findNode } from "../core/tree-rows.js";
import type { Connection, Folder, TreePayload } from "../core/types.js";
import { Disposable } from "../disposable.js";
import { applyTexts, byId } from "../dom.js";
import { showMenuBelow, type MenuEntry } from "../menu.js";
import { alertText } from "../shell.js";
import { APP_TEXTS } from "../texts/app.js";
import { STATUS_TEXTS } from "../texts/status.js";
import { TREE_TEXTS } from "../texts/tree.js";
import { VAULT_TEXTS } from "../texts/vault.js";
import { CONN_TEXTS } from "../texts/conn.js";
import { IMPORT_TEXTS } from "../texts/import.js";
import { SESSION_TEXTS } from "../texts/session.js";
import { showAbout } from "./about.js";
import type { SessionTarget, SshTarget, ViewHandle } from "./session-contracts.js";
import { Sidebar } from "./sidebar.js";
import { ToolbarFit } from "./toolbar-fit.js";
import { renderVaultState } from "./vault-state.js";

const ts = translator(STATUS_TEXTS);

export type TreeSelection =
  | { kind: "folder"; folder: Folder }
  | { kind: "connection"; connection: Connection }
  | null;

/** The views that plug into the window; each is optional until its view exists. */
export interface WindowViews {
  tree: { setTree(payload: TreePayload): void; applyChange(payload: TreePayload, change: TreeChange): void; setFilter(text: string): void };
  vaultDialog: { run(mode: "unlock"): Promise<boolean> };
  /** Called on every payload; the manager re-renders only while it is open. */
  vaultManager: { refresh(payload: TreePayload): void };
  /** Called on every payload; the editor refreshes its credential section only while open. */
  connectionEditor: { refreshCredentials(payload: TreePayload): void };
  /** Opens a connection in a tab (the tab manager), for the user or for the assistant. */
  openInTab: (connection: Connection, startedBy: "user" | "assistant") => void | Promise<void>;
  filesPanel: { setSession(ssh: SshTarget | null): void };
  snippetsPanel: { setTarget(view: ViewHandle | null): void };
  copilot: { setTarget(target: SessionTarget | null): void };
}

/** What the toolbar and the empty state do; a button without an action stays disabled. */
export interface ToolbarActions {
  newConnection: () => void;
  newFolder: () => void;
  importMenu: (anchor: HTMLElement) => void;
  connect: (connection: Connection) => void;
  edit: (selection: NonNullable<TreeSelection>) => void;
  duplicate: (connection: Connection) => void;
  remove: (selection: NonNullable<TreeSelection>) => void;
}

export function statusText(payload: TreePayload, tabs: number): string {
  return [
    ts("status.connections", { n: payload.connections.length }),
    ts("status.folders", { n: payload.folders.length }),
    ts("status.sessions", { n: tabs }),
  ].join(" · ");
}

export class MainWindow extends Disposable {
  #payload: TreePayload = emptyTree();
  #tabs = 0;
  #selection: TreeSelection = null;
  #views: Partial<WindowViews> = {};
  #actions: Partial<ToolbarActions> = {};
  readonly sidebar: Sidebar;
  readonly toolbar: ToolbarFit;

  constructor() {
    super();
    this.sidebar = new Sidebar();
    this.register(() => this.sidebar.dispose());
    this.toolbar = new ToolbarFit(document.querySelector<HTMLElement>(".toolbar")!);
    this.register(() => this.toolbar.dispose());
    this.#wireToolbar();
    this.#wireDialogs();
    this.listen(byId<HTMLInputElement>("tree-filter"), "input", (event) => {
      this.#views.tree?.setFilter((event.target as HTMLInputElement).value);
    });
    this.#updateButtons();
  }

  /** The current payload; views read it, none keeps its own copy. */
  get tree(): TreePayload {
    return this.#payload;
  }

  mount(views: Partial<WindowViews>): void {
    Object.assign(this.#views, views);
  }

  setActions(actions: Partial<ToolbarActions>): void {
    Object.assign(this.#actions, actions);
    this.#updateButtons();
  }

  /** The revision of the current payload, for a tree command to answer with its change; undefined before the first. */
  get revision(): number | undefined {
    return this.#payload.revision;
  }

  /**
   * The single entry for a new payload, or for the change a tree command
   * answered: every view that shows tree or vault data follows it. A change
   * that does not follow the current payload (another answer came between)
   * is dropped when the payload already holds it, else the tree is listed
   * again.
   */
  applyPayload = (reply: TreeReply): void => {
    if (!isChange(reply)) return this.#apply(reply, null);
    const next = patchPayload(this.#payload, reply);
    if (next) return this.#apply(next, reply.change);
    if (this.#payload.revision !== undefined && reply.revision <= this.#payload.revision) return;
    api.treeList().then(this.applyPayload, () => {});
  };

  #apply(payload: TreePayload, change: TreeChange | null): void {
    this.#payload = payload;
    if (change) this.#views.tree?.applyChange(payload, change);
    else this.#views.tree?.setTree(payload);
    renderVaultState(payload);
    this.#views.vaultManager?.refresh(payload);
    this.#views.connectionEditor?.refreshCredentials(payload);
    this.#renderStatus();
  }

  /** Finds a connection (listing the tree again when needed) and opens it; answers whether it was found. */
  openConnection = async (id: string, startedBy: "user" | "assistant" = "user"): Promise<boolean> => {
    let connection = this.#payload.connections.find((c) => c.id === id);
    if (!connection) {
      this.applyPayload(await api.treeList());
      connection = this.#payload.connections.find((c) => c.id === id);
    }
    if (!connection || !this.#views.openInTab) return false;
    await this.#views.openInTab(connection, startedBy);
    return true;
  };

  /** Opens a connection for a click, a key or a menu entry; a failure shows in an alert. */
  connect = (id: string): void => {
    this.openConnection(id).catch((err: unknown) => alertText(ts("error.open", { error: errorText(err) })));
  };

  /** Whether a tab manager is there to open connections. */
  canOpen(): boolean {
    return Boolean(this.#views.openInTab);
  }

  /** The tab manager reports the number of tabs. */
  setTabCount(count: number): void {
    this.#tabs = count;
    byId("empty-state").hidden = count > 0;
    this.#renderStatus();
  }

  /** The tab manager reports a new active view (or none). */
  activeViewChanged = (view: ViewHandle | null): void => {
    this.#views.filesPanel?.setSession(view?.ssh?.() ?? null);
    this.#views.snippetsPanel?.setTarget(view);
    this.#views.copilot?.setTarget(view?.target?.() ?? null);
  };

  /** The tree reports its selection; the toolbar buttons follow it. */
  selectionChanged = (selection: TreeSelection): void => {
    this.#selection = selection;
    this.#updateButtons();
  };

  /** Opens the unlock dialog when its view exists. */
  async unlockVault(): Promise<boolean> {
    return this.#views.vaultDialog ? this.#views.vaultDialog.run("unlock") : false;
  }

  /** Re-applies the texts of the window and re-renders everything from the current payload. */
  renderLanguage(): void {
    applyTexts(STATUS_TEXTS);
    applyTexts(APP_TEXTS);
    applyTexts(TREE_TEXTS);
    applyTexts(VAULT_TEXTS);
    applyTexts(CONN_TEXTS);
    applyTexts(IMPORT_TEXTS);
    applyTexts(SESSION_TEXTS);
    byId("lang-label").textContent = languageOf(currentLanguage()).short;
    this.applyPayload(this.#payload);
  }

  #renderStatus(): void {
    byId("status-text").textContent = statusText(this.#payload, this.#tabs);
  }

  #updateButtons(): void {
    const a = this.#actions;
    const sel = this.#selection;
    const connection = sel?.kind === "connection";
    const set = (id: string, enabled: boolean) => (byId<HTMLButtonElement>(id).disabled = !enabled);
    set("btn-new-conn", Boolean(a.newConnection));
    set("empty-new-conn", Boolean(a.newConnection));
    set("btn-new-folder", Boolean(a.newFolder));
    set("btn-import", Boolean(a.importMenu));
    set("btn-connect", Boolean(a.connect) && connection);
    set("btn-edit", Boolean(a.edit) && sel !== null);
    set("btn-duplicate", Boolean(a.duplicate) && connection);
    set("btn-delete", Boolean(a.remove) && sel !== null);
  }

  /**
   * The selected node as the current payload has it: the tree reports its
   * selection only when it changes, while edits, renames and moves replace
   * the records behind it.
   */
  #currentSelection(): TreeSelection {
    const s = this.#selection;
    if (!s) return null;
    return findNode(this.#payload, s.kind === "folder" ? s.folder.id : s.connection.id);
  }

  #wireToolbar(): void {
    const on = (id: string, run: (button: HTMLElement) => void) => {
      const button = byId(id);
      this.listen(button, "click", () => run(button));
    };
    const sel = () => this.#currentSelection();
    on("btn-new-conn", () => this.#actions.newConnection?.());
    on("empty-new-conn", () => this.#actions.newConnection?.());
    on("btn-new-folder", () => this.#actions.newFolder?.());
    on("btn-import", (button) => this.#actions.importMenu?.(button));
    on("btn-connect", () => {
      const s = sel();
      if (s?.kind === "connection") this.#actions.connect?.(s.connection);
    });
    on("btn-edit", () => {
      const s = sel();
      if (s) this.#actions.edit?.(s);
    });
    on("btn-duplicate", () => {
      const s = sel();
      if (s?.kind === "connection") this.#actions.duplicate?.(s.connection);
    });
    on("btn-delete", () => {
      const s = sel();
      if (s) this.#actions.remove?.(s);
    });
    on("btn-lang", (button) => showMenuBelow(button, this.#languageMenu()));
    on("btn-about", () => {
      showAbout().catch((err: unknown) => alertText(errorText(err)));
    });
  }

  #languageMenu(): MenuEntry[] {
    return LANGUAGES.map((language) => ({
      label: language.label,
      icon: language.code === currentLanguage() ? "check" : undefined,
      action: () => setLanguage(language.code),
    }));
  }

  // Any element bearing data-close closes its dialog as cancelled.
  #wireDialogs(): void {
    this.listen(document, "click", (event) => {
      const target = (event.target as HTMLElement | null)?.closest("[data-close]");
      const dialog = target?.closest("dialog");
      if (target && dialog) {
        event.preventDefault();
        // A dialog whose command runs stays open until the command ends.
        if (dialog.dataset.busy === undefined) dialog.close("cancel");
      }
    });
  }
}
