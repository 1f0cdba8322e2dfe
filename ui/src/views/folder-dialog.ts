// The folder dialog (new folder or rename / move) and the folder-choice list
// that the connection editor shares.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { translator } from "../core/i18n.js";
import type { TreeReply } from "../core/tree-change.js";
import { folderChoices, newUuid } from "../core/tree-rows.js";
import type { Folder, TreePayload } from "../core/types.js";
import { Disposable } from "../disposable.js";
import { byId, el } from "../dom.js";
import { TREE_TEXTS } from "../texts/tree.js";
import { nameCompare } from "./connection-tree.js";

const t = translator(TREE_TEXTS);

/** Fills a list with "(root)" and every folder by path, leaving out `exclude` and its descendants. */
export function fillFolderChoice(select: HTMLSelectElement, folders: readonly Folder[], exclude: string | null, chosen: string | null): void {
  const root = el("option", undefined, t("folder.root"));
  root.value = "";
  const options = [root];
  for (const choice of folderChoices(folders, exclude, nameCompare())) {
    const option = el("option", undefined, choice.label);
    option.value = choice.value;
    options.push(option);
  }
  select.replaceChildren(...options);
  select.value = chosen !== null && options.some((o) => o.value === chosen) ? chosen : "";
}

export interface FolderDialogHost {
  tree: () => TreePayload;
  applyPayload: (reply: TreeReply) => void;
  expand: (folderId: string) => void;
  /** Selects a node of the tree (the folder just saved). */
  select?: (id: string) => void;
}

export class FolderDialog extends Disposable {
  #editing: Folder | null = null;
  readonly #dialog = byId<HTMLDialogElement>("folder-dialog");
  readonly #form = byId<HTMLFormElement>("folder-form");
  readonly #name = byId<HTMLInputElement>("folder-name");
  readonly #parent = byId<HTMLSelectElement>("folder-parent");
  readonly #error = byId("folder-error");
  readonly #save = byId<HTMLButtonElement>("folder-save");

  constructor(private readonly host: FolderDialogHost) {
    super();
    this.listen(this.#form, "submit", (event: SubmitEvent) => {
      event.preventDefault();
      void this.#submit();
    });
  }

  /** Opens for an existing folder, or for a new one inside `parentId`. */
  open(folder: Folder | null, parentId: string | null = null): void {
    this.#editing = folder;
    this.#error.textContent = "";
    this.#name.value = folder?.name ?? "";
    const folders = this.host.tree().folders;
    fillFolderChoice(this.#parent, folders, folder?.id ?? null, folder ? folder.parentId : parentId);
    this.#save.disabled = false;
    if (!this.#dialog.open) this.#dialog.showModal();
    this.#name.focus();
    this.#name.select();
  }

  async #submit(): Promise<void> {
    const name = this.#name.value.trim();
    if (name === "") {
      this.#error.textContent = t("folder.nameRequired");
      this.#name.focus();
      return;
    }
    const parentId = this.#parent.value === "" ? null : this.#parent.value;
    const folder: Folder = { id: this.#editing?.id ?? newUuid(), name, parentId };
    this.#save.disabled = true;
    try {
      const reply = await api.saveFolder(folder, this.host.tree().revision);
      if (parentId !== null) this.host.expand(parentId);
      this.host.applyPayload(reply);
      // A new folder is where "New connection" puts the next connection.
      this.host.select?.(folder.id);
      this.#dialog.close("save");
    } catch (err) {
      this.#error.textContent = errorText(err);
    } finally {
      this.#save.disabled = false;
    }
  }
}
