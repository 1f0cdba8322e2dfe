// The secret prompt: the password or key passphrase typed for one open,
// and whether the vault should keep it. Asks come one at a time: an SSH
// tab asks when its session wants the password, so two tabs can ask at
// once, and the second waits for the first to be answered.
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
  /** The asks before the last one; each shows once the one before it is answered. */
  #queue: Promise<unknown> = Promise.resolve();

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
      const answer: SecretAnswer = this.#dialog.returnValue === "ok" ? this.#typed() : null;
      this.#form.reset();
      this.#settle(answer);
    });
  }

  #typed(): SecretAnswer {
    return { secret: this.#secret.value, remember: this.#unlocked && this.#remember.checked };
  }

  /**
   * Asks for the connection's secret once the asks before it are answered;
   * null when cancelled, or withdrawn through `signal` (the prompt then
   * closes, or never shows). `vault` is read when the prompt shows; `title`
   * names another host than the connection's own (a jump host that asks).
   */
  ask(connection: Connection, vault: () => VaultStatus, signal?: AbortSignal, title?: string): Promise<SecretAnswer> {
    const answer = this.#queue.then(() => this.#show(connection, vault(), signal, title));
    this.#queue = answer;
    return answer;
  }

  async #show(connection: Connection, vault: VaultStatus, signal?: AbortSignal, title?: string): Promise<SecretAnswer> {
    // A submission answers before the dialog has closed: the next prompt waits for the close.
    if (this.#dialog.open) await new Promise((closed) => this.#dialog.addEventListener("close", closed, { once: true }));
    if (signal?.aborted) return null;
    this.#form.reset();
    this.#unlocked = vault === "unlocked";
    byId("secret-title").textContent = title ?? `${connection.username}@${connection.host}`;
    byId("secret-label").textContent = t(secretLabel(connection));
    this.#rememberRow.hidden = !this.#unlocked;
    this.#remember.checked = true;
    this.#dialog.returnValue = "";
    const answer = new Promise<SecretAnswer>((resolve) => (this.#pending = resolve));
    // An open prompt is settled by its close event, which comes after the
    // close as a task of its own: settled here, the next prompt would show
    // first and take that event for its own cancel.
    const withdraw = () => {
      if (this.#dialog.open) this.#dialog.close("cancel");
      else this.#settle(null);
    };
    signal?.addEventListener("abort", withdraw, { once: true });
    void answer.then(() => signal?.removeEventListener("abort", withdraw));
    this.#dialog.showModal();
    this.#secret.focus();
    return await answer;
  }

  #settle(answer: SecretAnswer): void {
    const pending = this.#pending;
    this.#pending = null;
    pending?.(answer);
  }
}
