// The vault dialog: create, unlock, authorise, change the password, back up
// and restore, one mode per opening; plus the toolbar's vault buttons.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { translator } from "../core/i18n.js";
import { Openings } from "../core/openings.js";
import type { TreePayload } from "../core/types.js";
import { backupFileName, vaultFields, vaultFormError, type VaultMode } from "../core/vault-form.js";
import { holdOpen } from "../dialog-hold.js";
import { Disposable } from "../disposable.js";
import { byId, focusSuccessor } from "../dom.js";
import { alertText, confirmText, message, openDialog, saveDialog } from "../shell.js";
import { VAULT_TEXTS } from "../texts/vault.js";

const t = translator(VAULT_TEXTS);

const LOOK: Record<VaultMode, { title: string; hint: string; action: string; label: string }> = {
  create: { title: "vault.create.title", hint: "vault.create.hint", action: "vault.create.action", label: "vault.passwordLabel" },
  unlock: { title: "vault.unlock.title", hint: "vault.unlock.hint", action: "vault.unlock.action", label: "vault.passwordLabel" },
  authorize: { title: "vault.authorize.title", hint: "vault.authorize.hint", action: "vault.authorize.action", label: "vault.passwordLabel" },
  change: { title: "vault.change.title", hint: "vault.change.hint", action: "vault.change.action", label: "vault.change.password" },
  backup: { title: "vault.backup.title", hint: "vault.backup.hint", action: "vault.backup.action", label: "vault.passwordLabel" },
  restore: { title: "vault.restore.title", hint: "", action: "vault.restore.action", label: "vault.passwordLabel" },
};

const FILTER = () => [{ name: t("vault.filterName"), extensions: ["qnvault"] }];

export class VaultDialog extends Disposable {
  #mode: VaultMode = "unlock";
  #restorePath = "";
  #pending: ((ok: boolean) => void) | null = null;
  /** What had the focus when the dialog opened. */
  #opener: Element | null = null;
  readonly #openings = new Openings();
  readonly #dialog = byId<HTMLDialogElement>("vault-dialog");
  readonly #form = byId<HTMLFormElement>("vault-form");
  readonly #password = byId<HTMLInputElement>("vault-password");
  readonly #next = byId<HTMLInputElement>("vault-new");
  readonly #confirm = byId<HTMLInputElement>("vault-confirm");
  readonly #remember = byId<HTMLInputElement>("vault-remember");
  readonly #error = byId("vault-error");
  readonly #ok = byId<HTMLButtonElement>("vault-ok");

  constructor(private readonly tree: () => TreePayload, private readonly applyPayload: (payload: TreePayload) => void) {
    super();
    this.listen(this.#form, "submit", (event: SubmitEvent) => {
      event.preventDefault();
      void this.#submit();
    });
    this.listen(this.#dialog, "close", () => {
      // The close of an opening that a newer one replaced arrives after it.
      if (this.#dialog.open) return;
      // Typed passwords never outlive their opening.
      for (const field of [this.#password, this.#next, this.#confirm]) field.value = "";
      this.#openings.close();
      this.#settle(false);
      focusSuccessor(this.#opener);
    });
    const on = (id: string, run: () => unknown) => this.listen(byId(id), "click", () => void run());
    on("vault-create", () => this.run("create"));
    on("vault-unlock", () => this.run("unlock"));
    on("vault-restore", () => this.restore());
    on("vault-lock", () => this.lock());
  }

  /** Opens a mode; answers true when its action succeeded, false when cancelled or replaced. */
  run(mode: VaultMode): Promise<boolean> {
    this.#settle(false);
    this.#openings.open();
    this.#mode = mode;
    this.#form.reset();
    this.#remember.checked = true;
    this.#error.textContent = "";
    const look = LOOK[mode];
    const vault = this.tree().vault;
    const shows = vaultFields(mode, vault.keystoreError === null);
    byId("vault-title").textContent = t(look.title);
    byId("vault-hint").textContent = mode === "restore"
      ? `${t(vault.status === "missing" ? "vault.restore.hintAdopt" : "vault.restore.hintMerge")}\n\n${t("vault.restore.file", { path: this.#restorePath })}`
      : t(look.hint);
    byId("vault-password-label").textContent = t(look.label);
    this.#setOk();
    for (const id of ["vault-new", "vault-new-label"]) byId(id).hidden = !shows.next;
    for (const id of ["vault-confirm", "vault-confirm-label"]) byId(id).hidden = !shows.confirm;
    byId("vault-remember-row").hidden = !shows.remember;
    const answer = new Promise<boolean>((resolve) => (this.#pending = resolve));
    if (!this.#dialog.open) {
      this.#opener = document.activeElement;
      this.#dialog.showModal();
    }
    this.#password.focus();
    return answer;
  }

  /** Asks for a backup file, then opens the restore mode for it; false when none is chosen. */
  async restore(): Promise<boolean> {
    const path = await openDialog({ title: t("vault.restore.title"), multiple: false, filters: FILTER() }).catch(() => null);
    if (typeof path !== "string") return false;
    this.#restorePath = path;
    return this.run("restore");
  }

  /** True at once when unlocked; else creates or unlocks the vault. */
  ensureUnlocked(): Promise<boolean> {
    const status = this.tree().vault.status;
    if (status === "unlocked") return Promise.resolve(true);
    return this.run(status === "missing" ? "create" : "unlock");
  }

  async lock(): Promise<void> {
    if (!(await confirmText(t("vault.lock.confirm")))) return;
    await api.vaultLock().then(this.applyPayload, (err: unknown) => alertText(errorText(err)));
  }

  #settle(ok: boolean): void {
    const pending = this.#pending;
    this.#pending = null;
    pending?.(ok);
  }

  #setOk(waiting = false): void {
    this.#ok.textContent = t(waiting ? "vault.wait" : LOOK[this.#mode].action);
    this.#ok.disabled = waiting;
  }

  /** Closes the opening that ran the command with success; a later opening is left alone. */
  #succeed(opening: number): void {
    if (!this.#openings.isCurrent(opening)) return;
    this.#settle(true);
    this.#dialog.close("ok");
  }

  async #submit(): Promise<void> {
    if (this.#openings.busy()) return;
    const mode = this.#mode;
    const password = this.#password.value;
    const problem = vaultFormError(mode, { password, next: this.#next.value, confirm: this.#confirm.value });
    if (problem) {
      this.#error.textContent = t(problem.key, problem.params);
      return;
    }
    const remember = !byId("vault-remember-row").hidden && this.#remember.checked;
    this.#error.textContent = "";
    const opening = this.#openings.begin()!;
    this.#setOk(true);
    try {
      await holdOpen(this.#dialog, () => this.#act(mode, password, this.#next.value, remember, opening));
    } catch (err) {
      if (this.#openings.isCurrent(opening)) this.#error.textContent = errorText(err);
    } finally {
      this.#openings.end(opening);
      if (this.#openings.isCurrent(opening)) this.#setOk();
    }
  }

  async #act(mode: VaultMode, password: string, next: string, remember: boolean, opening: number): Promise<void> {
    switch (mode) {
      case "create":
        this.applyPayload(await api.vaultCreate(password, remember));
        return this.#succeed(opening);
      case "unlock":
        this.applyPayload(await api.vaultUnlock(password, remember));
        return this.#succeed(opening);
      case "restore":
        this.applyPayload(await api.vaultImport(password, this.#restorePath, remember));
        return this.#succeed(opening);
      case "authorize":
        await api.vaultAuthorize(password);
        return this.#succeed(opening);
      case "change":
        await api.vaultChangePassword(password, next);
        this.#succeed(opening);
        await message(t("vault.changed"), { title: t("vault.dialogTitle"), kind: "info" }).catch(() => {});
        return;
      case "backup": {
        const path = await saveDialog({ title: t("vault.backup.title"), defaultPath: backupFileName(new Date()), filters: FILTER() });
        if (!path) return;
        await api.vaultExport(password, path);
        this.#succeed(opening);
        await message(t("vault.backup.saved", { path }), { title: t("vault.backup.title"), kind: "info" }).catch(() => {});
        return;
      }
    }
  }
}
