// The secret prompt: the password or key passphrase typed for one open,
// and whether the vault should keep it.
import { translator } from "../core/i18n.js";
import { secretLabel, type SecretAnswer } from "../core/open-request.js";
import type { Connection, VaultStatus } from "../core/types.js";
import { Disposable } from "../disposable.js";
import { byId } from "../dom.js";
import { SESSION_TEXTS } from "../texts/session.js";

const t = translator(SESSION_TEXTS);

export class SecretDialog extends Disposable {
  readonly #dialog = byId<HTMLDialogElement>("secret-dialog");
  readonly #form = byId<HTMLFormElement>("secret-form");
  readonly #secret = byId<HTMLInputElement>("secret-input");
  readonly #remember = byId<HTMLInputElement>("secret-remember");
  readonly #rememberRow = byId("secret-remember-row");
  #pending: ((answer: SecretAnswer) => void) | null = null;
  #unlocked = false;
  /** Set while the close of a replaced ask is still to arrive; that close answers nothing. */
  #replacing = false;

  constructor() {
    super();
    // Connect answers at the submission: the dialog's close event comes a
    // task (and often a frame) later, and the connection waits for nothing
    // else. The close answers the other ways out (Cancel, Escape).
    this.listen(this.#form, "submit", (event) => {
      const submitter = (event as SubmitEvent).submitter as HTMLButtonElement | null;
      if (!this.#pending || (submitter?.value ?? "ok") !== "ok") return;
      const answer = this.#typed();
      this.#form.reset();
      this.#settle(answer);
    });
    this.listen(this.#dialog, "close", () => {
      if (this.#replacing) {
        this.#replacing = false;
        return;
      }
      const answer: SecretAnswer = this.#dialog.returnValue === "ok" ? this.#typed() : null;
      this.#form.reset();
      this.#settle(answer);
    });
  }

  #typed(): SecretAnswer {
    return { secret: this.#secret.value, remember: this.#unlocked && this.#remember.checked };
  }

  /** Asks for the connection's secret; null when cancelled or replaced by another ask. */
  ask(connection: Connection, vault: VaultStatus): Promise<SecretAnswer> {
    this.#settle(null);
    if (this.#dialog.open) {
      this.#replacing = true;
      this.#dialog.close("cancel");
    }
    this.#form.reset();
    this.#unlocked = vault === "unlocked";
    byId("secret-title").textContent = `${connection.username}@${connection.host}`;
    byId("secret-label").textContent = t(secretLabel(connection));
    this.#rememberRow.hidden = !this.#unlocked;
    this.#remember.checked = true;
    this.#dialog.returnValue = "";
    const answer = new Promise<SecretAnswer>((resolve) => (this.#pending = resolve));
    this.#dialog.showModal();
    this.#secret.focus();
    return answer;
  }

  #settle(answer: SecretAnswer): void {
    const pending = this.#pending;
    this.#pending = null;
    pending?.(answer);
  }
}
