// The session log of one terminal tab with its context-menu entries and
// the two log preferences.
import { api } from "../../api.js";
import { BackendError, errorText } from "../../core/errors.js";
import { translator } from "../../core/i18n.js";
import { PREF, readPref, removePref, writePref } from "../../core/prefs.js";
import { TerminalLog, type LogCommands, type LogClock } from "../../core/terminal-log.js";
import type { MenuEntry } from "../../menu.js";
import { alertText, openDialog } from "../../shell.js";
import { TERM_TEXTS } from "../../texts/term.js";
import type { TerminalLogControl, TerminalLogEvents } from "../session-contracts.js";

const t = translator(TERM_TEXTS);

/** The stored logs folder; absent or empty means the back end's default. */
export function logFolder(): string | null {
  const dir = readPref(PREF.logFolder);
  return dir ? dir : null;
}

/** Whether new sessions start logging. */
export function loggingPreferred(): boolean {
  return readPref(PREF.logEnabled) === "1";
}

/** A random version 4 UUID. */
export function newLogKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** What the controller needs from outside; every member has the real one as default. */
export interface LogControlDeps {
  commands: LogCommands;
  pickFolder: (start: string | null) => Promise<string | null>;
  openFolder: (dir: string | null) => Promise<unknown>;
  alert: (text: string) => void;
  clock: LogClock;
  key: string;
}

const REAL_CLOCK: LogClock = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const REAL_COMMANDS: LogCommands = { start: api.logStart, append: api.logAppend, stop: api.logStop };

async function pickFolder(start: string | null): Promise<string | null> {
  const chosen = await openDialog({ directory: true, title: t("log.pickTitle"), ...(start ? { defaultPath: start } : {}) });
  return typeof chosen === "string" ? chosen : null;
}

class LogControl implements TerminalLogControl {
  readonly #log: TerminalLog;

  constructor(
    name: string,
    events: TerminalLogEvents,
    private readonly deps: LogControlDeps,
  ) {
    this.#log = new TerminalLog(name, events, { commands: deps.commands, folder: logFolder, key: deps.key, clock: deps.clock });
  }

  enabled(): boolean {
    return this.#log.enabled();
  }

  setEnabled(on: boolean): void {
    this.#log.setEnabled(on);
  }

  restart(): void {
    this.#log.restart();
  }

  write(bytes: Uint8Array, taken?: (count: number) => void): void {
    this.#log.write(bytes, taken);
  }

  dispose(): void {
    this.#log.dispose();
  }

  menuEntries(): MenuEntry[] {
    const on = this.#log.enabled();
    const stored = logFolder();
    const entries: MenuEntry[] = [
      { label: t("log.menu"), ...(on ? { icon: "check" as const } : {}), action: () => this.#toggle() },
      { label: t("log.chooseFolder"), icon: "folder", action: () => void this.#chooseFolder() },
    ];
    if (stored) entries.push({ label: t("log.resetFolder"), action: () => this.#resetFolder() });
    entries.push({ label: t("log.openFolder"), icon: "folder-open", action: () => void this.#openFolder() });
    return entries;
  }

  #toggle(): void {
    const on = !this.#log.enabled();
    this.#log.setEnabled(on);
    writePref(PREF.logEnabled, on ? "1" : "0");
  }

  async #chooseFolder(): Promise<void> {
    let dir: string | null;
    try {
      dir = await this.deps.pickFolder(logFolder());
    } catch {
      dir = null;
    }
    if (!dir) return;
    writePref(PREF.logFolder, dir);
    this.#log.restart();
  }

  #resetFolder(): void {
    removePref(PREF.logFolder);
    this.#log.restart();
  }

  async #openFolder(): Promise<void> {
    try {
      await this.deps.openFolder(logFolder());
    } catch (err) {
      // The back end's own failure already says which folder it could not open.
      const own = BackendError.from(err).has("log.openFolder");
      this.deps.alert(own ? errorText(err) : t("log.openFailed", { error: errorText(err) }));
    }
  }
}

/** The session log of one tab; `deps` replaces the back end, dialogs and timers in tests. */
export function createTerminalLog(name: string, events: TerminalLogEvents, deps: Partial<LogControlDeps> = {}): TerminalLogControl {
  return new LogControl(name, events, {
    commands: REAL_COMMANDS,
    pickFolder,
    openFolder: api.logOpenFolder,
    alert: alertText,
    clock: REAL_CLOCK,
    key: newLogKey(),
    ...deps,
  });
}
