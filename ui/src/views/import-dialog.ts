// The import dialog: sessions of another terminal program, previewed in a
// table with their notes, imported under one new root folder.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { onLanguageChange, translator } from "../core/i18n.js";
import { initialSelection, newRootFolder, selectAllState, type ImportPreview } from "../core/import-view.js";
import type { TreePayload } from "../core/types.js";
import { Disposable } from "../disposable.js";
import { applyTexts, dialogElement, el, icon } from "../dom.js";
import { lazy } from "../lazy.js";
import type { MenuItem } from "../menu.js";
import { alertText, openDialog } from "../shell.js";
import { APP_TEXTS } from "../texts/app.js";
import { IMPORT_TEXTS } from "../texts/import.js";

const t = translator(IMPORT_TEXTS);
const ta = translator(APP_TEXTS);

export interface ImportHost {
  getTree: () => TreePayload;
  setTree: (payload: TreePayload) => void;
  expand: (folderId: string) => void;
}

const rootName = (source: string) => t(source === "putty" ? "import.rootPutty" : "import.rootMoba");

/** An element whose text follows the language. */
function marked<K extends keyof HTMLElementTagNameMap>(tag: K, key: string, text: string): HTMLElementTagNameMap[K] {
  const node = el(tag, undefined, text);
  node.dataset.i18n = key;
  return node;
}

function chip(text: string, warning: boolean, tip?: string): HTMLElement {
  const node = el("span", warning ? "chip warning" : "chip", text);
  if (tip) node.title = tip;
  return node;
}

/**
 * The import menu's entries. The sources are asked for at start, so the
 * first menu already lists them; the dialog is built on the first import.
 */
export function importMenu(host: ImportHost): () => MenuItem[] {
  let sources = ["mobaxterm"];
  api.importSources().then((list) => (sources = list), () => {});
  const dialog = lazy(() => new ImportDialog(host));
  return () => sources.map((source) => ({
    label: t(source === "putty" ? "import.fromPutty" : "import.fromMoba"),
    icon: "upload",
    action: () => void dialog.get().start(source),
  }));
}

export class ImportDialog extends Disposable {
  #source = "mobaxterm";
  #preview: ImportPreview = { items: [], skipped: [] };
  #selected = new Set<number>();
  readonly #dialog = dialogElement("dialog wide import-dialog");
  readonly #title = el("h2", "dialog-title");
  readonly #hint = el("p", "dialog-hint");
  readonly #all = el("input");
  readonly #counts = el("span", "import-counts");
  readonly #body = el("tbody");
  readonly #skipped = el("details", "import-skipped");
  readonly #error = el("p", "form-error");
  readonly #ok = el("button", "btn primary");

  constructor(private readonly host: ImportHost) {
    super();
    this.#dialog.id = "import-dialog";
    const form = el("form");
    form.id = "import-form";
    form.method = "dialog";
    this.#all.type = "checkbox";
    this.#all.id = "import-all";
    const allLabel = el("label", "check-row");
    allLabel.append(this.#all, marked("span", "import.selectAll", t("import.selectAll")));
    const bar = el("div", "import-bar");
    bar.append(allLabel, this.#counts);
    const table = el("table", "import-table");
    const head = el("tr");
    head.append(el("th"));
    for (const key of ["folder", "name", "protocol", "host", "user", "notes"]) head.append(marked("th", `import.col.${key}`, t(`import.col.${key}`)));
    table.append(el("thead"), this.#body);
    table.tHead!.append(head);
    const scroller = el("div", "import-scroll");
    scroller.append(table);
    this.#error.id = "import-error";
    this.#error.setAttribute("role", "alert");
    const cancel = marked("button", "common.cancel", ta("common.cancel"));
    cancel.className = "btn";
    cancel.type = "button";
    cancel.dataset.close = "";
    this.#ok.type = "submit";
    this.#ok.id = "import-ok";
    const actions = el("footer", "dialog-actions");
    actions.append(cancel, this.#ok);
    form.append(this.#title, this.#hint, bar, scroller, this.#skipped, this.#error, actions);
    this.#dialog.append(form);
    document.body.append(this.#dialog);
    this.register(() => this.#dialog.remove());
    this.listen(this.#all, "change", () => {
      this.#selected = this.#all.checked ? new Set(this.#preview.items.map((_, i) => i)) : new Set();
      this.#refresh();
    });
    this.listen(form, "submit", (event: SubmitEvent) => {
      event.preventDefault();
      void this.#apply();
    });
    this.register(onLanguageChange(() => {
      applyTexts(IMPORT_TEXTS, this.#dialog);
      applyTexts(APP_TEXTS, this.#dialog);
      if (this.#dialog.open) this.#draw();
    }));
  }

  async start(source: string): Promise<void> {
    let path: string | null = null;
    if (source === "mobaxterm") {
      const chosen = await openDialog({
        title: t("import.pickFile"),
        multiple: false,
        filters: [{ name: t("import.pickFile"), extensions: ["mxtsessions", "ini"] }, { name: t("import.allFiles"), extensions: ["*"] }],
      }).catch(() => null);
      if (typeof chosen !== "string") return;
      path = chosen;
    }
    let preview: ImportPreview;
    try {
      preview = await api.importPreview<ImportPreview>(source, path);
    } catch (err) {
      alertText(errorText(err));
      return;
    }
    if (preview.items.length === 0 && preview.skipped.length === 0) {
      alertText(t("import.empty"));
      return;
    }
    this.#source = source;
    this.#preview = preview;
    this.#selected = initialSelection(preview.items);
    this.#error.textContent = "";
    this.#draw();
    if (!this.#dialog.open) this.#dialog.showModal();
  }

  #draw(): void {
    const { items, skipped } = this.#preview;
    this.#title.replaceChildren(icon("upload"), el("span", undefined, t(this.#source === "putty" ? "import.titlePutty" : "import.titleMoba")));
    this.#hint.textContent = t("import.hint", { root: rootName(this.#source) });
    this.#body.replaceChildren(...items.map((item, index) => {
      const row = el("tr", item.duplicate ? "duplicate" : undefined);
      const box = el("input");
      box.type = "checkbox";
      box.setAttribute("aria-label", item.name);
      box.addEventListener("change", () => {
        if (box.checked) this.#selected.add(index);
        else this.#selected.delete(index);
        this.#refresh();
      });
      const name = el("td", undefined, item.name);
      if (item.keyPath) name.title = item.keyPath;
      const notes = el("td", "import-notes");
      for (const note of item.notes) {
        notes.append(note === "passwordNotImported" ? chip(t("import.note.password"), false) : chip(t("import.note.ppk"), true, t("import.note.ppkTip")));
      }
      if (item.duplicate) notes.append(chip(t("import.note.duplicate"), true, t("import.note.duplicateTip")));
      const check = el("td");
      check.append(box);
      row.append(check, el("td", undefined, item.folder.length > 0 ? item.folder.join(" / ") : t("import.rootFolder")), name,
        el("td", undefined, item.protocol.toUpperCase()), el("td", undefined, `${item.host}:${item.port}`), el("td", undefined, item.username), notes);
      return row;
    }));
    this.#skipped.hidden = skipped.length === 0;
    const list = el("ul");
    for (const s of skipped) {
      const why = s.reason === "noHost" ? t("import.skipped.noHost") : t("import.skipped.type", { kind: s.kind });
      list.append(el("li", undefined, `${[...s.folder, s.name].join(" / ")} — ${why}`));
    }
    this.#skipped.replaceChildren(el("summary", undefined, t("import.skipped", { n: skipped.length })), list);
    this.#refresh();
  }

  #refresh(): void {
    const total = this.#preview.items.length;
    const n = this.#selected.size;
    this.#counts.textContent = `${t("import.found", { n: total })} · ${t("import.selected", { n })}`;
    Object.assign(this.#all, selectAllState(total, n));
    this.#ok.disabled = n === 0;
    this.#ok.textContent = n === 0 ? t("import.action") : t("import.actionN", { n });
    [...this.#body.querySelectorAll<HTMLInputElement>("input[type=checkbox]")].forEach((box, i) => (box.checked = this.#selected.has(i)));
  }

  async #apply(): Promise<void> {
    const chosen = this.#preview.items.filter((_, i) => this.#selected.has(i));
    if (chosen.length === 0) return;
    const before = new Set(this.host.getTree().folders.map((f) => f.id));
    const root = rootName(this.#source);
    this.#ok.disabled = true;
    try {
      const payload = await api.importApply(chosen, root);
      const folder = newRootFolder(before, payload.folders, root);
      if (folder) this.host.expand(folder.id);
      this.host.setTree(payload);
      this.#dialog.close("import");
    } catch (err) {
      this.#error.textContent = errorText(err);
    } finally {
      this.#ok.disabled = this.#selected.size === 0;
    }
  }
}
