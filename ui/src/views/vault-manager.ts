// The vault manager: the saved connection secrets and the stored SSH keys,
// with their actions, the password confirmation window, and the vault's
// password change, backup and restore.
import { api } from "../api.js";
import { copySecret, writeClipboard } from "../clipboard.js";
import { BackendError, errorText } from "../core/errors.js";
import { currentLocale, onLanguageChange, translator } from "../core/i18n.js";
import type { TreePayload } from "../core/types.js";
import {
  AuthWindow, CLIPBOARD_CLEAR_MS, exportFileName, HIDDEN_SECRET, keyRows, REVEAL_MS, secretAddress, secretRows,
  type KeyRow, type ManagerTab, type SecretRow,
} from "../core/vault-manager.js";
import { Disposable } from "../disposable.js";
import { applyTexts, dialogElement, el, icon } from "../dom.js";
import type { IconName } from "../icons.js";
import { promptDialog } from "../prompt.js";
import { alertText, confirmText, message, saveDialog } from "../shell.js";
import { APP_TEXTS } from "../texts/app.js";
import { VM_TEXTS } from "../texts/vault-manager.js";
import { KeyDialog } from "./key-dialog.js";

const t = translator(VM_TEXTS);
const ta = translator(APP_TEXTS);

/** What the manager needs of the vault dialog (create, unlock, authorise, change, back up, restore). */
export interface VaultDialogPort {
  run(mode: "authorize" | "change" | "backup"): Promise<boolean>;
  restore(): Promise<boolean>;
  ensureUnlocked(): Promise<boolean>;
}

export interface ManagerHost {
  tree: () => TreePayload;
  applyPayload: (payload: TreePayload) => void;
  vaultDialog: VaultDialogPort;
  /** The clock of the confirmation window (tests of the page may replace it). */
  now?: () => number;
}

function textNode<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, key: string): HTMLElementTagNameMap[K] {
  const node = el(tag, className, t(key));
  node.dataset.i18n = key;
  return node;
}

function iconButton(action: string, name: IconName, tip: string, danger = false): HTMLButtonElement {
  const button = el("button", danger ? "btn icon-only danger" : "btn icon-only");
  button.type = "button";
  button.dataset.action = action;
  button.title = tip;
  button.setAttribute("aria-label", tip);
  button.append(icon(name));
  return button;
}

function emptyView(name: IconName, title: string, hint: string): HTMLElement {
  const node = el("div", "vm-empty");
  node.append(icon(name), el("strong", undefined, t(title)), el("p", undefined, t(hint)));
  return node;
}

export class VaultManager extends Disposable {
  #tab: ManagerTab = "secrets";
  readonly #auth = new AuthWindow();
  readonly #revealed = new Map<string, { value: string; timer: ReturnType<typeof setTimeout> }>();
  #ticker: ReturnType<typeof setInterval> | null = null;
  readonly #keyDialog: KeyDialog;
  readonly #dialog = dialogElement("dialog wide vault-manager");
  readonly #filter = el("input", "field");
  readonly #addKey = el("button", "btn primary");
  readonly #list = el("div", "vm-list");
  readonly #authLine = el("span", "vm-auth");
  readonly #counts = { secrets: el("span", "vm-count"), keys: el("span", "vm-count") };

  constructor(private readonly host: ManagerHost) {
    super();
    this.#keyDialog = new KeyDialog(host.applyPayload);
    this.register(() => this.#keyDialog.dispose());
    this.#build();
    document.body.append(this.#dialog);
    this.register(() => this.#dialog.remove());
    this.listen(this.#dialog, "close", () => this.#closed());
    this.listen(this.#filter, "input", () => this.#render());
    // The search field takes Escape for itself; here it empties a typed
    // filter, and closes the manager, as Escape does everywhere else in it,
    // when there is nothing to empty.
    this.listen(this.#filter, "keydown", (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.isComposing) return;
      event.preventDefault();
      if (this.#filter.value !== "") {
        this.#filter.value = "";
        this.#render();
      } else this.#dialog.close("cancel");
    });
    this.register(onLanguageChange(() => {
      applyTexts(VM_TEXTS, this.#dialog);
      applyTexts(APP_TEXTS, this.#dialog);
      if (this.#dialog.open) this.#render();
    }));
    this.register(() => this.#closed());
  }

  /** Opens the manager on a tab once the vault is open (asking to create or unlock it first). */
  async open(tab: ManagerTab = "secrets"): Promise<void> {
    if (!(await this.host.vaultDialog.ensureUnlocked())) return;
    this.#selectTab(tab);
    this.#filter.value = "";
    this.#render();
    if (!this.#dialog.open) {
      this.#dialog.showModal();
      this.#ticker = setInterval(() => this.#renderAuth(), 1000);
    }
    this.#filter.focus();
  }

  /** Opens the key dialog; answers true when a key was added. */
  addKey(): Promise<boolean> {
    return this.#keyDialog.open();
  }

  /** Re-renders from the current payload while the manager is open. */
  refresh(_payload?: TreePayload): void {
    if (this.#dialog.open) this.#render();
  }

  #now(): number {
    return (this.host.now ?? Date.now)();
  }

  #build(): void {
    this.#dialog.id = "vault-manager";
    const head = el("header", "vm-head");
    const titles = el("div", "vm-titles");
    const title = el("h2", "dialog-title");
    title.append(icon("shield"), textNode("span", "", "vm.title"));
    titles.append(title, textNode("p", "dialog-hint", "vm.hint"));
    const close = iconButton("close", "close", ta("common.close"));
    close.id = "vm-close";
    close.dataset.i18nTitle = "common.close";
    close.dataset.i18nAria = "common.close";
    this.listen(close, "click", () => this.#dialog.close("cancel"));
    head.append(titles, close);

    const bar = el("div", "vm-bar");
    const tabs = el("div", "segmented");
    tabs.setAttribute("role", "radiogroup");
    for (const tab of ["secrets", "keys"] as const) {
      const label = el("label", "segment");
      const radio = el("input");
      Object.assign(radio, { type: "radio", name: "vm-tab", value: tab, checked: tab === "secrets" });
      this.listen(radio, "change", () => {
        this.#tab = tab;
        this.#render();
      });
      const count = this.#counts[tab];
      count.id = `vm-count-${tab}`;
      const span = el("span");
      span.append(textNode("span", "", `vm.${tab}`), count);
      label.append(radio, span);
      tabs.append(label);
    }
    Object.assign(this.#filter, { id: "vm-filter", type: "search", autocomplete: "off", spellcheck: false, placeholder: t("vm.filter") });
    this.#filter.dataset.i18nPlaceholder = "vm.filter";
    this.#filter.setAttribute("aria-label", t("vm.filter"));
    const filterBox = el("div", "search-field vm-filter");
    filterBox.append(icon("search"), this.#filter);
    this.#addKey.type = "button";
    this.#addKey.id = "vm-add-key";
    this.#addKey.append(icon("plus"), textNode("span", "", "vm.addKey"));
    this.listen(this.#addKey, "click", () => void this.addKey());
    bar.append(tabs, filterBox, this.#addKey);

    this.#list.id = "vm-list";
    this.#authLine.id = "vm-auth-state";
    this.#authLine.setAttribute("role", "status");
    const foot = el("footer", "vm-foot");
    const button = (id: string, key: string, run: () => unknown) => {
      const node = textNode("button", "btn", key);
      node.type = "button";
      node.id = id;
      this.listen(node, "click", () => void run());
      return node;
    };
    foot.append(
      this.#authLine,
      button("vm-change-password", "vm.changePassword", () => this.host.vaultDialog.run("change")),
      button("vm-backup", "vm.backup", () => this.host.vaultDialog.run("backup")),
      button("vm-restore", "vm.restore", () => this.host.vaultDialog.restore()),
    );
    this.#dialog.append(head, bar, this.#list, foot);
  }

  #selectTab(tab: ManagerTab): void {
    this.#tab = tab;
    for (const radio of this.#dialog.querySelectorAll<HTMLInputElement>("input[name=vm-tab]")) radio.checked = radio.value === tab;
  }

  #closed(): void {
    for (const { timer } of this.#revealed.values()) clearTimeout(timer);
    this.#revealed.clear();
    if (this.#ticker !== null) clearInterval(this.#ticker);
    this.#ticker = null;
    this.#list.replaceChildren();
  }

  #renderAuth(): void {
    const s = this.#auth.secondsLeft(this.#now());
    this.#authLine.textContent = s > 0 ? t("vm.auth.granted", { s }) : t("vm.auth.required");
    this.#authLine.classList.toggle("granted", s > 0);
  }

  #render(): void {
    const payload = this.host.tree();
    this.#counts.secrets.textContent = String(payload.savedSecrets.length);
    this.#counts.keys.textContent = String(payload.vaultKeys.length);
    this.#addKey.hidden = this.#tab !== "keys";
    this.#renderAuth();
    const filter = this.#filter.value;
    if (this.#tab === "secrets") {
      const rows = secretRows(payload, filter, new Intl.Collator(currentLocale()).compare);
      this.#list.replaceChildren(...(rows.length > 0
        ? rows.map((row) => this.#secretRow(row))
        : [emptyView("lock", "vm.empty.secrets", "vm.empty.secretsHint")]));
    } else {
      const rows = keyRows(payload, filter);
      this.#list.replaceChildren(...(rows.length > 0
        ? rows.map((row) => this.#keyRow(row))
        : [emptyView("key", "vm.empty.keys", "vm.empty.keysHint")]));
    }
  }

  #row(id: string, iconNode: SVGSVGElement, name: HTMLElement, sub: string, ...rest: HTMLElement[]): HTMLElement {
    const row = el("div", "vm-row");
    row.dataset.id = id;
    const main = el("div", "vm-main");
    main.append(name, el("div", "vm-sub", sub));
    row.append(iconNode, main, ...rest);
    return row;
  }

  #secretRow({ id, connection, kind }: SecretRow): HTMLElement {
    const revealed = this.#revealed.get(id);
    const value = el("span", revealed ? "vm-secret shown" : "vm-secret", revealed ? revealed.value : HIDDEN_SECRET);
    const actions = el("div", "vm-actions");
    const reveal = iconButton("reveal", revealed ? "eye-off" : "eye", t(revealed ? "vm.hide" : "vm.reveal"));
    reveal.addEventListener("click", () => void this.#toggleReveal(id));
    const copy = iconButton("copy", "copy", t("vm.copySecret"));
    copy.addEventListener("click", () => void this.#guarded(async () => copySecret(await api.vaultRevealSecret(id), CLIPBOARD_CLEAR_MS)));
    actions.append(reveal, copy);
    if (connection) {
      const change = iconButton("change", "rename", t("vm.changeSecret"));
      change.addEventListener("click", () => void this.#changeSecret(id, connection.name, kind));
      actions.append(change);
    }
    const forget = iconButton("forget", "delete", t("vm.forget"), true);
    forget.addEventListener("click", () => void this.#forget(id, connection?.name ?? null));
    actions.append(forget);
    const sub = connection
      ? `${secretAddress(connection)} · ${t(`vm.kind.${kind}`)}`
      : t("vm.removedHint");
    const mark = connection ? icon(connection.protocol, `vm-icon ${connection.protocol}`) : icon("alert", "vm-icon warning");
    const name = el("div", "vm-name", connection ? connection.name : t("vm.removedConnection"));
    return this.#row(id, mark, name, sub, value, actions);
  }

  #keyRow({ key, users }: KeyRow): HTMLElement {
    const name = el("div", "vm-name");
    name.append(el("span", undefined, key.name), el("span", "chip", key.algorithm));
    if (key.encrypted) name.append(el("span", "chip", t("vm.chip.passphrase")));
    const sub = `${key.fingerprint} · ${users.length > 0 ? t("vm.usedBy", { names: users.join(", ") }) : t("vm.unused")}`;
    const actions = el("div", "vm-actions");
    const button = (action: string, iconName: IconName, tip: string, run: () => Promise<void>, danger = false) => {
      const node = iconButton(action, iconName, tip, danger);
      node.addEventListener("click", () => void run());
      actions.append(node);
    };
    button("copy-public", "copy", t("vm.copyPublic"), () => this.#copyPublic(key.name, key.publicKey));
    button("export", "download", t("vm.exportPrivate"), () => this.#guarded(() => this.#exportKey(key.id, key.name)));
    button("rename", "rename", t("vm.rename"), () => this.#renameKey(key.id, key.name));
    const deleteTip = users.length > 0 ? t("vm.inUseBy", { names: users.join(", ") }) : t("vm.deleteKey");
    button("delete", "delete", deleteTip, () => this.#deleteKey(key.id, key.name), true);
    return this.#row(key.id, icon("key", "vm-icon key"), name, sub, actions);
  }

  // Reveal, copy and export run only inside a confirmed window; a refusal
  // for a wrong or expired confirmation ends the window, so the next try asks.
  async #guarded(action: () => Promise<unknown>): Promise<void> {
    if (this.#auth.expired(this.#now())) {
      if (!(await this.host.vaultDialog.run("authorize"))) return;
      this.#auth.grant(this.#now());
      this.#renderAuth();
    }
    try {
      await action();
    } catch (err) {
      if (err instanceof BackendError && (err.has("vault.reauthRequired") || err.has("vault.wrongPassword"))) this.#auth.end();
      this.#renderAuth();
      alertText(errorText(err));
    }
  }

  #hide(id: string): void {
    const shown = this.#revealed.get(id);
    if (!shown) return;
    clearTimeout(shown.timer);
    this.#revealed.delete(id);
  }

  async #toggleReveal(id: string): Promise<void> {
    if (this.#revealed.has(id)) {
      this.#hide(id);
      return this.#render();
    }
    await this.#guarded(async () => {
      const value = await api.vaultRevealSecret(id);
      if (!this.#dialog.open) return;
      this.#hide(id);
      const timer = setTimeout(() => {
        this.#revealed.delete(id);
        this.refresh();
      }, REVEAL_MS);
      this.#revealed.set(id, { value, timer });
      this.#render();
    });
  }

  async #changeSecret(id: string, name: string, kind: SecretRow["kind"]): Promise<void> {
    await promptDialog({
      title: t("vm.changeSecret.title", { name }),
      label: t(`vm.changeSecret.${kind}`),
      action: t("vm.save"),
      password: true,
      submit: async (text) => {
        if (text === "") throw new Error(t("vm.changeSecret.empty"));
        const payload = await api.vaultSetSecret(id, text);
        this.#hide(id);
        this.host.applyPayload(payload);
      },
    });
  }

  async #forget(id: string, name: string | null): Promise<void> {
    if (!(await confirmText(name === null ? t("vm.forget.confirm") : t("vm.forget.confirmNamed", { name })))) return;
    this.#hide(id);
    await api.vaultForgetSecret(id).then(this.host.applyPayload, (err: unknown) => alertText(errorText(err)));
  }

  async #copyPublic(name: string, publicKey: string): Promise<void> {
    try {
      await writeClipboard(publicKey);
      await message(t("vm.publicCopied", { key: publicKey }), { title: name, kind: "info" });
    } catch (err) {
      alertText(errorText(err));
    }
  }

  async #exportKey(id: string, name: string): Promise<void> {
    const path = await saveDialog({ title: t("vm.exportPrivate"), defaultPath: exportFileName(name) });
    if (path) await api.vaultKeyExport(id, path);
  }

  async #renameKey(id: string, name: string): Promise<void> {
    await promptDialog({
      title: t("vm.rename.title"),
      label: t("vm.rename.label"),
      action: t("vm.save"),
      value: name,
      submit: async (text) => this.host.applyPayload(await api.vaultKeyRename(id, text)),
    });
  }

  async #deleteKey(id: string, name: string): Promise<void> {
    if (!(await confirmText(t("vm.deleteKey.confirm", { name })))) return;
    await api.vaultKeyDelete(id).then(this.host.applyPayload, (err: unknown) => alertText(errorText(err)));
  }
}
