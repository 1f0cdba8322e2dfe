// The toolbar's local terminal button: `btn-local` opens the default shell,
// the caret `btn-local-menu` lists the shells and remembers the choice in
// qarn.local.shell. Both, and the separator before them, stay hidden while
// no shell is known.
import { api } from "../api.js";
import { onLanguageChange, translator } from "../core/i18n.js";
import { PREF, readPref, writePref } from "../core/prefs.js";
import { Disposable } from "../disposable.js";
import { byId, el, icon } from "../dom.js";
import { showMenuBelow, type MenuEntry } from "../menu.js";
import { LOCAL_TEXTS } from "../texts/local.js";
import { defaultShell, readShells, shellLabel, type ShellChoice } from "../core/local-shells.js";

const t = translator(LOCAL_TEXTS);

export class LocalButton extends Disposable {
  #shells: ShellChoice[] = [];
  readonly #sep = byId("local-sep");
  readonly #split = byId("local-split");
  readonly #main = el("button", "tb-btn");
  readonly #caret = el("button", "tb-btn icon-only");

  constructor(private readonly open: (shell: ShellChoice) => void) {
    super();
    this.#main.id = "btn-local";
    this.#main.type = "button";
    this.#main.append(icon("laptop"), el("span", "", ""));
    this.#caret.id = "btn-local-menu";
    this.#caret.type = "button";
    this.#caret.setAttribute("aria-haspopup", "menu");
    this.#caret.append(icon("chevron-down"));
    this.#split.replaceChildren(this.#main, this.#caret);
    this.listen(this.#main, "click", () => {
      const shell = defaultShell(this.#shells, readPref(PREF.localShell));
      if (shell) this.open(shell);
    });
    this.listen(this.#caret, "click", () => this.#menu());
    this.#render();
    this.register(onLanguageChange(() => this.#render()));
    this.#show();
    void this.reload();
  }

  /** Lists the shells again; a failure counts as none. */
  async reload(): Promise<void> {
    let shells: ShellChoice[];
    try {
      shells = readShells(await api.localShells());
    } catch {
      shells = [];
    }
    if (this.disposed) return;
    this.#shells = shells;
    this.#show();
  }

  #menu(): void {
    const chosen = defaultShell(this.#shells, readPref(PREF.localShell));
    const entries: MenuEntry[] = this.#shells.map((shell) => ({
      label: shellLabel(shell, shell === chosen, t("local.defaultShell")),
      ...(shell === chosen ? { icon: "check" as const } : {}),
      action: () => {
        writePref(PREF.localShell, shell.id);
        this.open(shell);
      },
    }));
    showMenuBelow(this.#split, entries);
    void this.reload(); // for the next time
  }

  #show(): void {
    const none = this.#shells.length === 0;
    this.#sep.hidden = none;
    this.#split.hidden = none;
  }

  #render(): void {
    this.#main.title = t("toolbar.localTip");
    (this.#main.querySelector("span") as HTMLElement).textContent = t("toolbar.local");
    this.#caret.title = t("toolbar.localMenuTip");
    this.#caret.setAttribute("aria-label", t("toolbar.localMenuTip"));
  }
}
