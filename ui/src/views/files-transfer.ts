// The files panel's transfer bar: one line and a progress bar shared by
// downloads and uploads, the line of a finished transfer hidden after a
// while, a failure kept until the next transfer or a dismiss.
import { errorText } from "../core/errors.js";
import { progressLabel, progressPercent, type TransferProgress } from "../core/files.js";
import { currentLocale, type Translate } from "../core/i18n.js";
import { el } from "../dom.js";
import { Channel } from "../shell.js";

/** How long the line of a finished transfer stays; a failure stays until the next transfer or a dismiss. */
const TRANSFER_HIDE_MS = 4000;

export class TransferBar {
  readonly root = el("div", "files-transfer");
  readonly #label = el("div", "files-transfer-label");
  readonly #fill = el("div", "files-transfer-fill");
  #hideTimer: ReturnType<typeof setTimeout> | null = null;

  /** `dismiss` is the button that clears a failure; the bar places it. */
  constructor(private readonly dismiss: HTMLButtonElement, private readonly t: Translate) {
    this.root.id = "files-transfer";
    this.root.hidden = true;
    this.#label.id = "files-transfer-label";
    this.#fill.id = "files-transfer-fill";
    dismiss.hidden = true;
    dismiss.addEventListener("click", () => this.clear());
    const head = el("div", "files-transfer-head");
    head.append(this.#label, dismiss);
    const bar = el("div", "files-transfer-bar");
    bar.append(this.#fill);
    this.root.append(head, bar);
  }

  /** Runs one transfer with the bar showing its progress; answers whether it succeeded. */
  async run(verb: string, transfer: (channel: Channel<TransferProgress>) => Promise<unknown>): Promise<boolean> {
    // A new transfer takes the line: an earlier failure has had its say.
    this.clear();
    const channel = new Channel<TransferProgress>((p) => {
      this.#show();
      this.#fill.style.width = `${progressPercent(p)}%`;
      this.#label.textContent = progressLabel(this.t, verb, p, currentLocale());
    });
    let ok = true;
    try {
      await transfer(channel);
      this.#label.textContent = this.t("files.transferDone", { verb });
      this.#hideTimer = setTimeout(() => {
        this.root.hidden = true;
        this.#hideTimer = null;
      }, TRANSFER_HIDE_MS);
    } catch (err) {
      ok = false;
      this.#showFailure(this.t("files.transferFailed", { error: errorText(err) }));
    } finally {
      channel.close();
    }
    return ok;
  }

  #show(): void {
    this.#stopTimer();
    this.root.hidden = false;
  }

  /**
   * The whole message of a failed transfer, wrapped, and as the line's
   * tooltip: the decisive part ("Permission denied") comes last. It stays
   * until the next transfer starts or the user dismisses it.
   */
  #showFailure(text: string): void {
    this.#show();
    this.root.classList.add("failed");
    this.#label.textContent = text;
    this.#label.title = text;
    this.dismiss.hidden = false;
  }

  clear(): void {
    this.#stopTimer();
    this.root.hidden = true;
    this.root.classList.remove("failed");
    this.#label.textContent = "";
    this.#label.removeAttribute("title");
    this.dismiss.hidden = true;
    this.#fill.style.width = "0";
  }

  #stopTimer(): void {
    if (this.#hideTimer !== null) clearTimeout(this.#hideTimer);
    this.#hideTimer = null;
  }

  dispose(): void {
    this.#stopTimer();
  }
}
