// Formatting shared by the views: sizes, dates, permissions, remote paths,
// shell quoting, serial summaries, and the payload shown before the first load.
import { currentLocale } from "./i18n.js";
import type { SerialOptions, TreePayload } from "./types.js";

export const DEFAULT_SERIAL: Readonly<SerialOptions> = Object.freeze({
  baudRate: 9600,
  dataBits: 8,
  parity: "none",
  stopBits: 1,
  flowControl: "none",
});

/** A fresh empty payload: no tree, no secrets, no keys, no vault. */
export function emptyTree(): TreePayload {
  return {
    folders: [],
    connections: [],
    savedSecrets: [],
    vaultKeys: [],
    vault: { status: "missing", keystoreError: null },
  };
}

export const EMPTY_TREE: Readonly<TreePayload> = Object.freeze(emptyTree());

/**
 * One formatter per locale, made on first use. Building an `Intl` formatter
 * costs a hundred times what using one does, so views never build one per
 * row; the few locales of the interface bound the map.
 */
export function perLocale<T>(make: (locale: string) => T): (locale: string) => T {
  const made = new Map<string, T>();
  return (locale) => {
    let formatter = made.get(locale);
    if (formatter === undefined) {
      formatter = make(locale);
      made.set(locale, formatter);
    }
    return formatter;
  };
}

const UNITS = ["KB", "MB", "GB", "TB"] as const;
const oneDecimal = perLocale((locale) => new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }));
const noDecimal = perLocale((locale) => new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }));
const shortDateTime = perLocale((locale) => new Intl.DateTimeFormat(locale, { dateStyle: "short", timeStyle: "short" }));
// What Date's toLocaleString writes: the numeric date and the time with seconds.
const fullDateTime = perLocale(
  (locale) => new Intl.DateTimeFormat(locale, { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" }),
);

export function formatBytes(count: number, locale: string = currentLocale()): string {
  if (count < 1024) return `${count} B`;
  let value = count / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = (value < 10 ? oneDecimal : noDecimal)(locale).format(value);
  return `${text} ${UNITS[unit]}`;
}

/** Unix seconds as a short date and time; no value or 0 gives the empty text. */
export function formatDateTime(seconds: number | null | undefined, locale: string = currentLocale()): string {
  if (!seconds) return "";
  return shortDateTime(locale).format(new Date(seconds * 1000));
}

/** Unix seconds as the full local date and time (with seconds). */
export function formatFullDateTime(seconds: number, locale: string = currentLocale()): string {
  return fullDateTime(locale).format(new Date(seconds * 1000));
}

export function formatMode(bits: number | null | undefined): string {
  if (bits === null || bits === undefined) return "";
  const letters = "rwxrwxrwx";
  let out = "";
  for (let i = 0; i < 9; i += 1) out += bits & (1 << (8 - i)) ? letters[i] : "-";
  return out;
}

export function parentPath(path: string): string {
  if (path === "/") return "/";
  const trimmed = path.endsWith("/") ? path.slice(0, -1) : path;
  const cut = trimmed.lastIndexOf("/");
  const parent = cut < 0 ? "" : trimmed.slice(0, cut);
  return parent === "" ? "/" : parent;
}

/** One literal word for a POSIX shell. */
export function singleQuote(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

export function serialSummary(options: SerialOptions): string {
  return `${options.baudRate} ${options.dataBits}${options.parity.charAt(0).toUpperCase()}${options.stopBits}`;
}
