// The connection tree of the sidebar: rows of folders and connections, the
// selection the toolbar acts on, open folders remembered in local storage,
// keyboard moves, drag and drop between folders.
import { currentLanguage, languageOf, translator } from "../core/i18n.js";
import { emptyTree } from "../core/format.js";
import { readPref, writePref } from "../core/prefs.js";
import { dragText, findNode, normaliseFilter, parseDrop, readExpanded, treeRows, type TreeNode, type TreeRow } from "../core/tree-rows.js";
import type { TreePayload } from "../core/types.js";
import { Disposable } from "../disposable.js";
import { byId, el, icon } from "../dom.js";
import { TREE_TEXTS } from "../texts/tree.js";

const t = translator(TREE_TEXTS);
export const EXPANDED_KEY = "qarn.tree.expanded";

export interface TreeHandlers {
  selectionChanged: (node: TreeNode | null) => void;
  open: (node: Extract<TreeNode, { kind: "connection" }>["connection"]) => void;
  edit: (node: TreeNode) => void;
  remove: (node: TreeNode) => void;
  contextMenu: (node: TreeNode | null, x: number, y: number) => void;
  move: (kind: "folder" | "connection", id: string, target: string | null) => void;
}

/** The current language's collation of names. */
export function nameCompare(): (a: string, b: string) => number {
  return new Intl.Collator(languageOf(currentLanguage()).locale).compare;
}

export class ConnectionTree extends Disposable {
  #tree: TreePayload = emptyTree();
  #expanded: Set<string> = readExpanded(readPref(EXPANDED_KEY));
  #selectedId: string | null = null;
  #filter = "";
  #rows: TreeRow[] = [];
  readonly #root: HTMLElement;

  constructor(private readonly handlers: TreeHandlers) {
    super();
    this.#root = byId("tree");
    this.listen(this.#root, "keydown", (event: KeyboardEvent) => this.#onKey(event));
    this.listen(this.#root, "contextmenu", (event: MouseEvent) => {
      if ((event.target as HTMLElement).closest(".node")) return;
      event.preventDefault();
      this.select(null);
      this.handlers.contextMenu(null, event.clientX, event.clientY);
    });
    this.listen(this.#root, "dragover", (event: DragEvent) => {
      if ((event.target as HTMLElement).closest(".node")) return;
      event.preventDefault();
    });
    this.listen(this.#root, "drop", (event: DragEvent) => {
      if ((event.target as HTMLElement).closest(".node")) return;
      event.preventDefault();
      this.#drop(event, null);
    });
    this.render();
  }

  setTree(payload: TreePayload): void {
    this.#tree = payload;
    if (this.#selectedId !== null && !findNode(payload, this.#selectedId)) {
      this.#selectedId = null;
      this.handlers.selectionChanged(null);
    }
    this.render();
  }

  setFilter(text: string): void {
    this.#filter = normaliseFilter(text);
    this.render();
  }

  selection(): TreeNode | null {
    return findNode(this.#tree, this.#selectedId);
  }

  expand(folderId: string): void {
    this.#expanded.add(folderId);
    this.#storeExpanded();
  }

  select(id: string | null): void {
    this.#selectedId = id;
    this.handlers.selectionChanged(this.selection());
    for (const row of this.#root.querySelectorAll<HTMLElement>(".node")) {
      const on = row.dataset.id === id;
      row.classList.toggle("selected", on);
      row.setAttribute("aria-selected", String(on));
      if (on) row.scrollIntoView({ block: "nearest" });
    }
  }

  toggle(folderId: string, open?: boolean): void {
    const want = open ?? !this.#expanded.has(folderId);
    if (want) this.#expanded.add(folderId);
    else this.#expanded.delete(folderId);
    this.#storeExpanded();
    this.render();
  }

  render(): void {
    this.#rows = treeRows(this.#tree, this.#filter, this.#expanded, nameCompare());
    const nodes = this.#rows.map((row) => this.#rowElement(row));
    if (nodes.length === 0) nodes.push(el("p", "tree-empty", t(this.#filter ? "tree.noMatch" : "tree.empty")));
    this.#root.replaceChildren(...nodes);
  }

  #storeExpanded(): void {
    writePref(EXPANDED_KEY, JSON.stringify([...this.#expanded]));
  }

  #rowElement(row: TreeRow): HTMLElement {
    const kind = row.kind === "folder" ? "folder" : row.connection.protocol;
    const node = el("div", `node ${kind}`);
    node.dataset.id = row.id;
    node.draggable = true;
    node.setAttribute("role", "treeitem");
    node.style.paddingLeft = `${4 + 18 * row.depth}px`;
    if (row.id === this.#selectedId) node.classList.add("selected");
    node.setAttribute("aria-selected", String(row.id === this.#selectedId));
    const chevron = el("span", "chevron");
    node.append(chevron);
    if (row.kind === "folder") {
      node.setAttribute("aria-expanded", String(row.open));
      chevron.append(icon(row.open ? "chevron-down" : "chevron-right"));
      node.append(icon(row.open ? "folder-open" : "folder", "kind-icon"), el("span", "node-name", row.folder.name));
      this.#wireFolderDrop(node, row.folder.id);
    } else {
      chevron.classList.add("placeholder");
      const c = row.connection;
      node.append(icon(c.protocol, "kind-icon"), el("span", "node-name", c.name));
      const vaultKey = c.protocol === "ssh" && c.sshAuth?.kind === "vaultKey";
      if (vaultKey || this.#tree.savedSecrets.includes(c.id)) {
        const key = el("span", "saved");
        key.title = t(vaultKey ? "tree.vaultKey" : "tree.savedSecret");
        key.append(icon("key"));
        node.append(key);
      }
      node.append(el("span", "node-detail", c.host));
    }
    this.#wireRow(node, row, chevron);
    return node;
  }

  #wireRow(node: HTMLElement, row: TreeRow, chevron: HTMLElement): void {
    node.addEventListener("click", (event) => {
      this.select(row.id);
      if (row.kind === "folder" && chevron.contains(event.target as Node)) this.toggle(row.id);
    });
    node.addEventListener("dblclick", (event) => {
      if (chevron.contains(event.target as Node)) return;
      this.#activate(row);
    });
    node.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      this.select(row.id);
      this.#root.focus();
      this.handlers.contextMenu(this.selection(), event.clientX, event.clientY);
    });
    node.addEventListener("dragstart", (event) => {
      event.dataTransfer?.setData("text/plain", dragText(row));
      if (event.dataTransfer) event.dataTransfer.effectAllowed = "move";
    });
  }

  #wireFolderDrop(node: HTMLElement, folderId: string): void {
    node.addEventListener("dragover", (event) => {
      event.preventDefault();
      node.classList.add("drop-target");
    });
    node.addEventListener("dragleave", () => node.classList.remove("drop-target"));
    node.addEventListener("drop", (event) => {
      event.preventDefault();
      node.classList.remove("drop-target");
      this.#drop(event, folderId);
    });
  }

  #drop(event: DragEvent, target: string | null): void {
    const move = parseDrop(event.dataTransfer?.getData("text/plain") ?? "", target);
    if (!move) return;
    if (target !== null) this.expand(target);
    this.handlers.move(move.kind, move.id, target);
  }

  #activate(row: TreeRow): void {
    if (row.kind === "connection") this.handlers.open(row.connection);
    else this.toggle(row.id);
  }

  #onKey(event: KeyboardEvent): void {
    const at = this.#rows.findIndex((r) => r.id === this.#selectedId);
    const row = at >= 0 ? this.#rows[at]! : null;
    switch (event.key) {
      case "ArrowDown":
      case "ArrowUp": {
        if (this.#rows.length === 0) break;
        const next = at < 0 ? 0 : Math.max(0, Math.min(this.#rows.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)));
        this.select(this.#rows[next]!.id);
        break;
      }
      case "ArrowRight":
      case "ArrowLeft":
        if (row?.kind === "folder") this.toggle(row.id, event.key === "ArrowRight");
        break;
      case "Enter":
        if (row) this.#activate(row);
        break;
      case "F2":
        if (row) this.handlers.edit(row);
        break;
      case "Delete":
        if (row) this.handlers.remove(row);
        break;
      default:
        return;
    }
    event.preventDefault();
  }
}
