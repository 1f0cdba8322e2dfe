// The update notice: checks for a newer version 5 seconds after start and
// every 12 hours, shows it in the status bar until the user dismisses that
// version, and gives the About dialog its check button and status line.
import { api } from "../api.js";
import { errorText } from "../core/errors.js";
import { onLanguageChange, translator } from "../core/i18n.js";
import { PREF, readPref, writePref } from "../core/prefs.js";
import {
  aboutAction, CHECK_EVERY_MS, DOWNLOAD_PAGE, FIRST_CHECK_MS, manualCheckText, noticeShown, readStatus, type UpdateStatus,
} from "../core/update-notice.js";
import { Disposable } from "../disposable.js";
import { byId, el, icon } from "../dom.js";
import { openUrl } from "../shell.js";
import { UPDATE_TEXTS } from "../texts/update.js";

const t = translator(UPDATE_TEXTS);

export class UpdateNotice extends Disposable {
  #last: UpdateStatus | null = null;
  /** The About dialog's status line, computed again on a change of language. */
  #statusLine: () => string = () => "";
  readonly #notice = el("span", "update-notice");
  readonly #open = el("button", "update-open");
  readonly #openText = el("span");
  readonly #dismiss = el("button", "update-dismiss");
  readonly #about = el("button", "btn");
  readonly #status = el("p", "update-status");

  constructor() {
    super();
    this.#notice.id = "update-notice";
    this.#notice.hidden = true;
    Object.assign(this.#open, { type: "button", id: "update-notice-open" });
    this.#open.append(icon("download"), this.#openText);
    Object.assign(this.#dismiss, { type: "button", id: "update-notice-dismiss" });
    this.#dismiss.append(icon("close"));
    this.#notice.append(this.#open, this.#dismiss);
    const bar = document.querySelector(".statusbar");
    bar?.insertBefore(this.#notice, bar.lastElementChild);
    this.register(() => this.#notice.remove());

    Object.assign(this.#about, { type: "button", id: "update-check" });
    this.#status.id = "update-status";
    this.#status.setAttribute("role", "status");
    const about = byId("about-update");
    about.append(this.#about, this.#status);
    this.register(() => about.replaceChildren());

    this.listen(this.#open, "click", () => void this.#openPage());
    this.listen(this.#dismiss, "click", () => {
      if (this.#last?.latest) writePref(PREF.skippedUpdate, this.#last.latest);
      this.#refresh();
    });
    this.listen(this.#about, "click", () => {
      if (aboutAction(this.#last) === "download") void this.#openPage();
      else void this.check("manual");
    });
    this.register(onLanguageChange(() => this.#refresh()));
    this.timeout(() => void this.check("automatic"), FIRST_CHECK_MS);
    this.interval(() => void this.check("automatic"), CHECK_EVERY_MS);
    this.#refresh();
  }

  /** Asks the back end; a manual check reports in the About dialog, an automatic one never shows a failure. */
  async check(how: "manual" | "automatic"): Promise<void> {
    const manual = how === "manual";
    if (manual) {
      this.#about.disabled = true;
      this.#statusLine = () => t("update.checking");
      this.#refresh();
    }
    try {
      const status = readStatus(await api.updateCheck());
      if (status) this.#last = status;
      if (manual) {
        const { key, params } = manualCheckText(status);
        this.#statusLine = () => t(key, params);
      }
    } catch (err) {
      if (manual) this.#statusLine = () => t("update.error", { error: errorText(err) });
    } finally {
      this.#about.disabled = false;
      this.#refresh();
    }
  }

  async #openPage(): Promise<void> {
    try {
      await openUrl(DOWNLOAD_PAGE);
    } catch (err) {
      this.#statusLine = () => t("update.openError", { error: errorText(err) });
      this.#refresh();
    }
  }

  #refresh(): void {
    const last = this.#last;
    this.#notice.hidden = !noticeShown(last, readPref(PREF.skippedUpdate));
    if (last?.latest) {
      this.#openText.textContent = t("update.notice", { version: last.latest });
      this.#open.title = t("update.noticeHint");
      this.#dismiss.title = t("update.dismiss");
      this.#dismiss.setAttribute("aria-label", t("update.dismiss"));
    }
    this.#about.textContent = t(aboutAction(last) === "download" ? "update.download" : "update.check");
    this.#status.textContent = this.#statusLine();
  }
}

/** Builds the notice and starts its checks; once, at start. */
export function startUpdateNotice(): UpdateNotice {
  return new UpdateNotice();
}
