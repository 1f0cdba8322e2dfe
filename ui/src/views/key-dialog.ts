// The key dialog: adds an SSH key to the vault from a file, from pasted text,
// or by generating an Ed25519 key.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { onLanguageChange, translator } from "../core/i18n.js";
import { Openings } from "../core/openings.js";
import type { TreePayload } from "../core/types.js";
import { keyNameFromPath, keyRequest, type KeySource } from "../core/vault-manager.js";
import { holdOpen } from "../dialog-hold.js";
import { Disposable } from "../disposable.js";
import { applyTexts, dialogElement, el, icon } from "../dom.js";
import { openDialog } from "../shell.js";
import { APP_TEXTS } from "../texts/app.js";
import { VM_TEXTS } from "../texts/vault-manager.js";

const t = translator(VM_TEXTS);
const ta = translator(APP_TEXTS);
const PEM_PLACEHOLDER = "-----BEGIN OPENSSH PRIVATE KEY-----\n…\n-----END OPENSSH PRIVATE KEY-----";
const SOURCES: ReadonlyArray<[KeySource, string]> = [["file", "key.fromFile"], ["paste", "key.paste"], ["generate", "key.generate"]];

/** A text element whose text follows the language. */
function text<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, key: string, tr = t): HTMLElementTagNameMap[K] {
  const node = el(tag, className, tr(key));
  node.dataset.i18n = key;
  return node;
}

function field(name: string, type: string, placeholderKey?: string): HTMLInputElement {
  const node = el("input", "field");
  Object.assign(node, { name, type, autocomplete: "off", spellcheck: false });
  node.id = `key-${name}`;
  if (placeholderKey) {
    node.dataset.i18nPlaceholder = placeholderKey;
    node.placeholder = t(placeholderKey);
  }
  return node;
}

/** A labelled block shown only for the given sources. */
function block(sources: readonly KeySource[], ...children: HTMLElement[]): HTMLElement {
  const node = el("div", "key-block");
  node.dataset.sources = sources.join(" ");
  node.append(...children);
  return node;
}

export class KeyDialog extends Disposable {
  #pending: ((added: boolean) => void) | null = null;
  readonly #openings = new Openings();
  readonly #dialog = dialogElement("dialog key-dialog");
  readonly #form = el("form");
  readonly #name = field("name", "text", "key.namePlaceholder");
  readonly #path = field("path", "text", "key.noFile");
  readonly #pem = el("textarea", "field key-pem");
  readonly #passphrase = field("passphrase", "password", "key.passphrasePlaceholder");
  readonly #comment = field("comment", "text", "key.commentPlaceholder");
  readonly #error = el("p", "form-error");
  readonly #ok = el("button", "btn primary");

  constructor(private readonly applyPayload: (payload: TreePayload) => void) {
    super();
    this.#dialog.id = "key-dialog";
    this.#form.id = "key-form";
    this.#form.method = "dialog";
    this.#form.noValidate = true;
    this.#path.readOnly = true;
    Object.assign(this.#pem, { id: "key-pem", name: "pem", spellcheck: false, placeholder: PEM_PLACEHOLDER, rows: 6 });
    this.#error.id = "key-error";
    this.#error.setAttribute("role", "alert");
    this.#build();
    document.body.append(this.#dialog);
    this.register(() => this.#dialog.remove());
    this.listen(this.#form, "change", (event) => {
      if ((event.target as HTMLInputElement).name === "source") this.#showSource();
    });
    this.listen(this.#form, "submit", (event: SubmitEvent) => {
      event.preventDefault();
      void this.#submit();
    });
    this.listen(this.#dialog, "close", () => {
      // The close of an opening that a newer one replaced arrives after it.
      if (this.#dialog.open) return;
      // A pasted key and its passphrase never stay in the page.
      this.#form.reset();
      this.#openings.close();
      this.#settle(false);
    });
    this.register(onLanguageChange(() => {
      applyTexts(VM_TEXTS, this.#dialog);
      applyTexts(APP_TEXTS, this.#dialog);
      this.#showSource();
    }));
  }

  /** Opens the dialog; answers true when a key was added, false when it was cancelled. */
  open(): Promise<boolean> {
    this.#settle(false);
    this.#openings.open();
    this.#form.reset();
    this.#error.textContent = "";
    this.#ok.disabled = false;
    this.#showSource();
    const answer = new Promise<boolean>((resolve) => (this.#pending = resolve));
    if (!this.#dialog.open) this.#dialog.showModal();
    this.#name.focus();
    return answer;
  }

  #build(): void {
    const title = el("h2", "dialog-title");
    title.append(icon("key"), text("span", "", "key.title"));
    const sources = el("div", "segmented");
    sources.setAttribute("role", "radiogroup");
    sources.setAttribute("aria-label", t("key.source"));
    sources.dataset.i18nAria = "key.source";
    for (const [value, key] of SOURCES) {
      const label = el("label", "segment");
      const radio = el("input");
      Object.assign(radio, { type: "radio", name: "source", value, defaultChecked: value === "file" });
      label.append(radio, text("span", "", key));
      sources.append(label);
    }
    const pick = el("button", "btn");
    pick.type = "button";
    pick.id = "key-pick";
    pick.append(text("span", "", "key.choose"));
    this.listen(pick, "click", () => void this.#pick());
    const fileLine = el("div", "conn-inline");
    fileLine.append(this.#path, pick);
    const cancel = text("button", "btn", "common.cancel", ta);
    cancel.type = "button";
    cancel.dataset.close = "";
    Object.assign(this.#ok, { type: "submit", id: "key-ok", value: "ok" });
    const actions = el("footer", "dialog-actions");
    actions.append(cancel, this.#ok);
    const label = (key: string, control: HTMLElement, tr = t) => {
      const node = text("label", "field-label", key, tr);
      node.htmlFor = control.id;
      return node;
    };
    this.#form.append(
      title,
      text("span", "field-label", "key.source"), sources,
      label("common.name", this.#name, ta), this.#name,
      block(["file"], label("key.file", this.#path), fileLine),
      block(["paste"], label("key.privateKey", this.#pem), this.#pem),
      block(["file", "paste"], label("key.passphrase", this.#passphrase), this.#passphrase, text("p", "field-note", "key.importHint")),
      block(["generate"], label("key.comment", this.#comment), this.#comment, text("p", "field-note", "key.generateHint")),
      this.#error,
      actions,
    );
    this.#dialog.append(this.#form);
  }

  #source(): KeySource {
    const chosen = this.#form.querySelector<HTMLInputElement>("input[name=source]:checked");
    return (chosen?.value as KeySource | undefined) ?? "file";
  }

  #showSource(): void {
    const source = this.#source();
    for (const node of this.#form.querySelectorAll<HTMLElement>("[data-sources]")) {
      node.hidden = !(node.dataset.sources ?? "").split(" ").includes(source);
    }
    this.#ok.textContent = t(source === "generate" ? "vm.key.generateAction" : "vm.key.addAction");
  }

  async #pick(): Promise<void> {
    const chosen = await openDialog({ title: t("vm.key.pickTitle"), multiple: false }).catch(() => null);
    if (typeof chosen !== "string") return;
    this.#path.value = chosen;
    if (this.#name.value === "") this.#name.value = keyNameFromPath(chosen);
  }

  #settle(added: boolean): void {
    const pending = this.#pending;
    this.#pending = null;
    pending?.(added);
  }

  async #submit(): Promise<void> {
    if (this.#openings.busy()) return;
    const request = keyRequest(this.#source(), {
      name: this.#name.value,
      path: this.#path.value,
      pem: this.#pem.value,
      passphrase: this.#passphrase.value,
      comment: this.#comment.value,
    });
    if (request.kind === "refused") {
      this.#error.textContent = t(request.error);
      return;
    }
    this.#error.textContent = "";
    const opening = this.#openings.begin()!;
    this.#ok.disabled = true;
    try {
      const payload = await holdOpen(this.#dialog, () => request.kind === "generate"
        ? api.vaultKeyGenerate(request.name, request.comment)
        : api.vaultKeyImport(request.name, { pem: request.pem, path: request.path }, request.passphrase));
      this.applyPayload(payload);
      if (!this.#openings.isCurrent(opening)) return;
      this.#settle(true);
      this.#dialog.close("ok");
    } catch (err) {
      if (this.#openings.isCurrent(opening)) this.#error.textContent = errorText(err);
    } finally {
      this.#openings.end(opening);
      if (this.#openings.isCurrent(opening)) this.#ok.disabled = false;
    }
  }
}
