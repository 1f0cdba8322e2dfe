// The connection tree of the sidebar: rows of folders and connections, the
// selection the toolbar acts on, open folders remembered in local storage,
// keyboard moves, drag and drop between folders. The rows come from an index
// of the tree; only those in view and a margin are in the page, and one set
// of listeners on the list serves them all, so the page holds a screenful of
// rows whatever the size of the tree.
import { currentLanguage, languageOf, translator } from "../core/i18n.js";
import { emptyTree } from "../core/format.js";
import { readPref, writePref } from "../core/prefs.js";
import { keyTarget, pageRows, rowSpan, scrollToShow, type RowView } from "../core/row-window.js";
import { TreeIndex, type RowPlace, type TreeChange } from "../core/tree-index.js";
import { dragText, normaliseFilter, parseDrop, readExpanded, type TreeNode, type TreeRow } from "../core/tree-rows.js";
import type { TreePayload } from "../core/types.js";
import { Disposable } from "../disposable.js";
import { byId, el, icon } from "../dom.js";
import { TREE_TEXTS } from "../texts/tree.js";

const t = translator(TREE_TEXTS);
export const EXPANDED_KEY = "qarn.tree.expanded";
/** The height of a row (.tree .node in app.css). */
const ROW_PX = 28;
/** Rows drawn beyond each edge of the view, so a scroll of a few rows shows no gap. */
const MARGIN_ROWS = 10;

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
  #locale = languageOf(currentLanguage()).locale;
  #index = new TreeIndex(this.#tree, nameCompare());
  #expanded: Set<string> = readExpanded(readPref(EXPANDED_KEY));
  #selectedId: string | null = null;
  #filter = "";
  /** A filter typed but not shown yet: only the latest is shown, on the next frame. */
  #filterFrame = 0;
  #rows: TreeRow[] = [];
  /** The drawn rows by id, with what each shows (see #shows). */
  #drawn = new Map<string, HTMLElement>();
  #shown = new WeakMap<HTMLElement, string>();
  #dropRow: HTMLElement | null = null;
  readonly #root: HTMLElement;
  /** As tall as every row together; the drawn rows sit in #window, moved to their place. */
  readonly #sizer = el("div", "tree-rows");
  readonly #window = el("div", "tree-window");
  readonly #empty = el("p", "tree-empty");

  constructor(private readonly handlers: TreeHandlers) {
    super();
    this.#root = byId("tree");
    this.#sizer.append(this.#window);
    Object.defineProperty(this.#root, "qarnTree", { value: this });
    this.register(() => cancelAnimationFrame(this.#filterFrame));
    this.listen(this.#root, "scroll", () => this.#draw(), { passive: true });
    this.listen(this.#root, "keydown", (event: KeyboardEvent) => this.#onKey(event));
    this.listen(this.#root, "click", (event: MouseEvent) => this.#onClick(event));
    this.listen(this.#root, "dblclick", (event: MouseEvent) => {
      const hit = this.#hit(event);
      if (hit && !hit.chevron) this.#activate(hit.row);
    });
    this.listen(this.#root, "contextmenu", (event: MouseEvent) => this.#onContextMenu(event));
    this.listen(this.#root, "dragstart", (event: DragEvent) => {
      const hit = this.#hit(event);
      if (!hit || !event.dataTransfer) return;
      event.dataTransfer.setData("text/plain", dragText(hit.row.node));
      event.dataTransfer.effectAllowed = "move";
    });
    this.listen(this.#root, "dragover", (event: DragEvent) => this.#onDragOver(event));
    this.listen(this.#root, "dragleave", (event: DragEvent) => {
      if (this.#dropRow && !this.#dropRow.contains(event.relatedTarget as Node | null)) this.#markDrop(null);
    });
    this.listen(this.#root, "drop", (event: DragEvent) => this.#onDrop(event));
    new ResizeObserver(() => this.#draw()).observe(this.#root);
    this.render();
  }

  setTree(payload: TreePayload): void {
    const locale = languageOf(currentLanguage()).locale;
    if (payload !== this.#tree) this.#index = new TreeIndex(payload, nameCompare());
    else if (locale !== this.#locale) this.#index.setCompare(nameCompare());
    this.#locale = locale;
    this.#tree = payload;
    this.#afterChange();
  }

  /** The payload after one change: the index takes the change instead of being built again. */
  applyChange(payload: TreePayload, change: TreeChange): void {
    this.#tree = payload;
    this.#index.apply(change);
    this.#afterChange();
  }

  setFilter(text: string): void {
    this.#filter = normaliseFilter(text);
    if (this.#filterFrame === 0) {
      this.#filterFrame = requestAnimationFrame(() => {
        this.#filterFrame = 0;
        this.render();
      });
    }
  }

  selection(): TreeNode | null {
    return this.#index.node(this.#selectedId);
  }

  expand(folderId: string): void {
    this.#expanded.add(folderId);
    this.#storeExpanded();
  }

  select(id: string | null): void {
    this.#flushFilter();
    this.#selectedId = id;
    this.handlers.selectionChanged(this.selection());
    for (const [rowId, row] of this.#drawn) this.#markSelected(row, rowId === id);
    const at = id === null ? -1 : this.#position(id);
    if (at >= 0) {
      const top = scrollToShow(this.#view(), at);
      if (top !== this.#root.scrollTop) this.#root.scrollTop = top;
      this.#draw();
    }
    this.#markActive();
  }

  toggle(folderId: string, open?: boolean): void {
    this.setOpen([folderId], open ?? !this.#expanded.has(folderId));
  }

  /** Opens or closes these folders at once: one store of the set, one render. */
  setOpen(folderIds: Iterable<string>, open: boolean): void {
    const ids = [...folderIds];
    for (const id of ids) {
      if (open) this.#expanded.add(id);
      else this.#expanded.delete(id);
    }
    this.#storeExpanded();
    // One folder shown without a filter: only its own rows come or go.
    const at = ids.length === 1 && this.#filter === "" && this.#filterFrame === 0 ? this.#position(ids[0]!) : -1;
    if (at < 0 || this.#rows[at]!.node.kind !== "folder") return this.render();
    this.#rows = this.#index.toggled(this.#rows, at, this.#expanded);
    this.#drawn.delete(ids[0]!);
    this.#sizer.style.height = `${this.#rows.length * ROW_PX}px`;
    this.#draw();
  }

  render(): void {
    cancelAnimationFrame(this.#filterFrame);
    this.#filterFrame = 0;
    this.#rows = this.#index.rows(this.#filter, this.#expanded);
    if (this.#rows.length === 0) {
      this.#empty.textContent = t(this.#filter ? "tree.noMatch" : "tree.empty");
      this.#root.replaceChildren(this.#empty);
    } else {
      this.#sizer.style.height = `${this.#rows.length * ROW_PX}px`;
      if (this.#sizer.parentNode !== this.#root) this.#root.replaceChildren(this.#sizer);
    }
    this.#draw();
  }

  #afterChange(): void {
    if (this.#selectedId !== null && !this.#index.node(this.#selectedId)) {
      this.#selectedId = null;
      this.handlers.selectionChanged(null);
    }
    this.render();
  }

  #flushFilter(): void {
    if (this.#filterFrame !== 0) this.render();
  }

  #storeExpanded(): void {
    writePref(EXPANDED_KEY, JSON.stringify([...this.#expanded]));
  }

  #position(id: string): number {
    const row = this.#index.row(id);
    return row ? this.#rows.indexOf(row) : -1;
  }

  /** Where the list stands (the rows start below the list's top padding). */
  #view(): RowView {
    const root = this.#root;
    return {
      count: this.#rows.length,
      rowPx: ROW_PX,
      offsetPx: this.#sizer.offsetTop,
      scrollTop: root.scrollTop,
      viewPx: root.clientHeight || window.innerHeight,
    };
  }

  /** Puts the rows in view and the margin into the page, reusing those already drawn. */
  #draw(): void {
    const rows = this.#rows;
    if (rows.length === 0) return;
    const { first, end } = rowSpan(this.#view(), MARGIN_ROWS);
    const drawn = new Map<string, HTMLElement>();
    const elements: HTMLElement[] = [];
    for (let i = first; i < end; i++) {
      const row = rows[i]!;
      const place = this.#index.place(row);
      const shows = this.#shows(row, place);
      let element = this.#drawn.get(row.id);
      if (!element || this.#shown.get(element) !== shows) {
        element = this.#rowElement(row, place);
        this.#shown.set(element, shows);
      }
      drawn.set(row.id, element);
      elements.push(element);
    }
    this.#drawn = drawn;
    this.#window.style.transform = `translateY(${first * ROW_PX}px)`;
    this.#place(elements);
    this.#markActive();
  }

  /** What a row's element shows besides the selection; an element showing something else is made again. */
  #shows(row: TreeRow, place: RowPlace): string {
    const n = row.node;
    const record = n.kind === "folder" ? n.folder : n.connection;
    const saved = n.kind === "connection" && this.#index.hasSecret(row.id);
    return `${this.#locale}|${place.depth}|${place.open}|${place.posInSet}|${place.setSize}|${saved}|${JSON.stringify(record)}`;
  }

  /**
   * Puts the elements into the window in order, moving only what changed:
   * a row put back into the page costs its style and icons again, and most
   * draws (a scroll, a selection) keep most rows.
   */
  #place(elements: readonly HTMLElement[]): void {
    const box = this.#window;
    const wanted = new Set(elements);
    for (const child of [...box.children]) if (!wanted.has(child as HTMLElement)) child.remove();
    let next = box.firstElementChild;
    for (const element of elements) {
      if (element === next) next = next.nextElementSibling;
      else box.insertBefore(element, next);
    }
  }

  /** The selected row as the tree's active descendant, when it is drawn. */
  #markActive(): void {
    const row = this.#selectedId === null ? undefined : this.#drawn.get(this.#selectedId);
    if (row) this.#root.setAttribute("aria-activedescendant", row.id);
    else this.#root.removeAttribute("aria-activedescendant");
  }

  #markSelected(row: HTMLElement, on: boolean): void {
    row.classList.toggle("selected", on);
    row.setAttribute("aria-selected", String(on));
  }

  #rowElement(row: TreeRow, place: RowPlace): HTMLElement {
    const n = row.node;
    const { depth, open } = place;
    const node = el("div", `node ${n.kind === "folder" ? "folder" : n.connection.protocol}`);
    node.id = `tree-row-${row.id}`;
    node.dataset.id = row.id;
    node.draggable = true;
    node.setAttribute("role", "treeitem");
    node.setAttribute("aria-level", String(depth + 1));
    node.setAttribute("aria-setsize", String(place.setSize));
    node.setAttribute("aria-posinset", String(place.posInSet));
    node.style.paddingLeft = `${4 + 18 * depth}px`;
    this.#markSelected(node, row.id === this.#selectedId);
    const chevron = el("span", "chevron");
    node.append(chevron);
    if (n.kind === "folder") {
      node.setAttribute("aria-expanded", String(open));
      chevron.append(icon(open ? "chevron-down" : "chevron-right"));
      node.append(icon(open ? "folder-open" : "folder", "kind-icon"), el("span", "node-name", n.folder.name));
    } else {
      chevron.classList.add("placeholder");
      const c = n.connection;
      node.append(icon(c.protocol, "kind-icon"), el("span", "node-name", c.name));
      const vaultKey = c.protocol === "ssh" && c.sshAuth?.kind === "vaultKey";
      if (vaultKey || this.#index.hasSecret(c.id)) {
        const key = el("span", "saved");
        key.title = t(vaultKey ? "tree.vaultKey" : "tree.savedSecret");
        key.append(icon("key"));
        node.append(key);
      }
      node.append(el("span", "node-detail", c.host));
    }
    return node;
  }

  /** The row an event happened on, and whether on its chevron. */
  #hit(event: Event): { row: TreeRow; element: HTMLElement; chevron: boolean } | null {
    const target = event.target as Element | null;
    const element = target?.closest?.<HTMLElement>(".node");
    if (!element || element.parentNode !== this.#window) return null;
    const at = this.#position(element.dataset.id ?? "");
    if (at < 0) return null;
    return { row: this.#rows[at]!, element, chevron: Boolean(target?.closest(".chevron")) };
  }

  #onClick(event: MouseEvent): void {
    const hit = this.#hit(event);
    if (!hit) return;
    this.select(hit.row.id);
    if (hit.row.node.kind === "folder" && hit.chevron) this.toggle(hit.row.id);
  }

  #onContextMenu(event: MouseEvent): void {
    event.preventDefault();
    const hit = this.#hit(event);
    if (!hit) {
      this.select(null);
      this.handlers.contextMenu(null, event.clientX, event.clientY);
      return;
    }
    this.select(hit.row.id);
    this.#root.focus();
    this.handlers.contextMenu(this.selection(), event.clientX, event.clientY);
  }

  // Folder rows and the empty area take drops; connection rows do not.
  #onDragOver(event: DragEvent): void {
    const hit = this.#hit(event);
    if (hit && hit.row.node.kind !== "folder") return;
    event.preventDefault();
    this.#markDrop(hit?.element ?? null);
  }

  #onDrop(event: DragEvent): void {
    const hit = this.#hit(event);
    if (hit && hit.row.node.kind !== "folder") return;
    event.preventDefault();
    this.#markDrop(null);
    const move = parseDrop(event.dataTransfer?.getData("text/plain") ?? "", hit?.row.id ?? null);
    if (!move) return;
    if (hit) this.expand(hit.row.id);
    this.handlers.move(move.kind, move.id, hit?.row.id ?? null);
  }

  #markDrop(row: HTMLElement | null): void {
    if (this.#dropRow === row) return;
    this.#dropRow?.classList.remove("drop-target");
    row?.classList.add("drop-target");
    this.#dropRow = row;
  }

  #activate(row: TreeRow): void {
    if (row.node.kind === "connection") this.handlers.open(row.node.connection);
    else this.toggle(row.id);
  }

  #onKey(event: KeyboardEvent): void {
    this.#flushFilter();
    const at = this.#selectedId === null ? -1 : this.#position(this.#selectedId);
    const row = at >= 0 ? this.#rows[at]! : null;
    switch (event.key) {
      case "ArrowDown":
      case "ArrowUp":
      case "PageDown":
      case "PageUp":
      case "Home":
      case "End": {
        const next = keyTarget(event.key, at, this.#rows.length, pageRows(this.#view()));
        if (next !== null) this.select(this.#rows[next]!.id);
        break;
      }
      case "ArrowRight":
      case "ArrowLeft":
        if (row?.node.kind === "folder") this.toggle(row.id, event.key === "ArrowRight");
        break;
      case "Enter":
        if (row) this.#activate(row);
        break;
      case "F2":
        if (row) this.handlers.edit(row.node);
        break;
      case "Delete":
        if (row) this.handlers.remove(row.node);
        break;
      default:
        return;
    }
    event.preventDefault();
  }
}
