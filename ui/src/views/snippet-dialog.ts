// The snippet dialog: a new saved command or an edited one. Saving hands
// the back end's new list to the panel; a failure stays in the dialog.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { translator } from "../core/i18n.js";
import type { Snippet } from "../core/snippets.js";
import { newUuid } from "../core/tree-rows.js";
import { Disposable } from "../disposable.js";
import { dialogElement, el } from "../dom.js";
import { APP_TEXTS } from "../texts/app.js";
import { MX_TEXTS } from "../texts/multiexec.js";

const t = translator(MX_TEXTS);
const ta = translator(APP_TEXTS);

function labelled(id: string, key: string, field: HTMLElement): HTMLElement[] {
  const label = el("label", "field-label");
  label.htmlFor = id;
  label.dataset.key = key;
  field.id = id;
  return [label, field];
}

export class SnippetDialog extends Disposable {
  #editing: Snippet | null = null;
  readonly #dialog = dialogElement("dialog snippet-dialog");
  readonly #form = el("form");
  readonly #title = el("h2", "dialog-title");
  readonly #name = el("input", "field");
  readonly #command = el("textarea", "field snippet-command");
  readonly #enter = el("input");
  readonly #enterText = el("span");
  readonly #error = el("p", "form-error");
  readonly #cancel = el("button", "btn");
  readonly #save = el("button", "btn primary");

  /** `saved` receives the list the back end answers after a successful save. */
  constructor(private readonly saved: (list: Snippet[]) => void) {
    super();
    this.#build();
    document.body.append(this.#dialog);
    this.register(() => this.#dialog.remove());
    this.listen(this.#form, "submit", (event: SubmitEvent) => {
      event.preventDefault();
      void this.#submit();
    });
    this.listen(this.#command, "keydown", (event: KeyboardEvent) => {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        this.#form.requestSubmit(this.#save);
      }
    });
  }

  #build(): void {
    this.#dialog.id = "snippet-dialog";
    this.#form.id = "snippet-form";
    this.#form.method = "dialog";
    this.#title.id = "snippet-title";
    this.#name.name = "name";
    this.#name.type = "text";
    this.#name.required = true;
    this.#name.autocomplete = "off";
    this.#name.spellcheck = false;
    this.#command.name = "command";
    this.#command.rows = 5;
    this.#command.required = true;
    this.#command.spellcheck = false;
    this.#enter.type = "checkbox";
    this.#enter.name = "enter";
    this.#enter.id = "snippet-enter";
    const enterRow = el("label", "check-row");
    enterRow.append(this.#enter, this.#enterText);
    this.#error.id = "snippet-error";
    this.#error.setAttribute("role", "alert");
    this.#cancel.type = "button";
    this.#cancel.dataset.close = "";
    this.#save.type = "submit";
    this.#save.value = "save";
    this.#save.id = "snippet-save";
    const actions = el("footer", "dialog-actions");
    actions.append(this.#cancel, this.#save);
    this.#form.append(
      this.#title,
      ...labelled("snippet-name", "snip.dialogName", this.#name),
      ...labelled("snippet-command", "snip.command", this.#command),
      enterRow,
      this.#error,
      actions,
    );
    this.#dialog.append(this.#form);
  }

  #renderTexts(): void {
    for (const label of this.#form.querySelectorAll<HTMLElement>("label[data-key]")) label.textContent = t(label.dataset.key!);
    this.#name.placeholder = t("snip.namePlaceholder");
    this.#command.placeholder = t("snip.commandPlaceholder");
    this.#enterText.textContent = t("snip.pressEnter");
    this.#cancel.textContent = ta("common.cancel");
    this.#save.textContent = ta("common.save");
  }

  /** Opens for an existing snippet, or for a new one (empty fields, Enter checked). */
  open(snippet: Snippet | null): void {
    this.#editing = snippet;
    this.#form.reset();
    this.#renderTexts();
    this.#error.textContent = "";
    this.#title.textContent = t(snippet ? "snip.titleEdit" : "snip.titleNew");
    this.#name.value = snippet?.name ?? "";
    this.#command.value = snippet?.command ?? "";
    this.#enter.checked = snippet?.enter ?? true;
    this.#save.disabled = false;
    if (!this.#dialog.open) this.#dialog.showModal();
    this.#name.focus();
  }

  async #submit(): Promise<void> {
    const snippet: Snippet = {
      id: this.#editing?.id ?? newUuid(),
      name: this.#name.value.trim(),
      command: this.#command.value,
      enter: this.#enter.checked,
    };
    this.#save.disabled = true;
    try {
      const list = await api.snippetSave<Snippet>(snippet);
      this.saved(list);
      this.#dialog.close("save");
    } catch (err) {
      this.#error.textContent = errorText(err);
    } finally {
      this.#save.disabled = false;
    }
  }
}
