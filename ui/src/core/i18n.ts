// The translation core: languages, the current language, lookup with
// fallbacks, placeholders and plural forms. No DOM here; the page installs
// a host that stores the choice and writes the page's lang attribute.

export type LangCode = "en" | "es" | "pt" | "zh";

export interface Language {
  readonly code: LangCode;
  readonly label: string;
  readonly short: string;
  readonly locale: string;
}

/** In menu order. */
export const LANGUAGES: readonly Language[] = [
  { code: "en", label: "English", short: "EN", locale: "en-US" },
  { code: "es", label: "Español", short: "ES", locale: "es-ES" },
  { code: "pt", label: "Português", short: "PT", locale: "pt-BR" },
  { code: "zh", label: "中文（简体）", short: "中文", locale: "zh-CN" },
];

/** One text table: for each language a map from key to text. */
export type TextTable = Readonly<Record<LangCode, Readonly<Record<string, string>>>>;

export type Params = Readonly<Record<string, unknown>>;

export function isLangCode(value: unknown): value is LangCode {
  return LANGUAGES.some((l) => l.code === value);
}

/**
 * The language at start: a valid stored code, else the first language whose
 * code the browser's first preferred language begins with, else English.
 */
export function chooseLanguage(stored: string | null, browser: readonly string[] | string | null): LangCode {
  if (isLangCode(stored)) return stored;
  const first = (Array.isArray(browser) ? browser[0] : browser) ?? "en";
  const wanted = String(first || "en").toLowerCase();
  return LANGUAGES.find((l) => wanted.startsWith(l.code))?.code ?? "en";
}

export function languageOf(code: LangCode): Language {
  return LANGUAGES.find((l) => l.code === code) ?? LANGUAGES[0]!;
}

/**
 * Picks the singular or plural form by `n` (only when params hold `n`) and
 * fills "{name}" placeholders; unknown placeholders stay as they are.
 * Without params the text is returned unchanged.
 */
export function formatText(text: string, params?: Params): string {
  if (!params) return text;
  let out = text;
  if ("n" in params && out.includes("|")) {
    const [one, other] = out.split("|");
    out = Number(params.n) === 1 ? one! : (other ?? "");
  }
  return out.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/** What the page does when the language changes: store it and mark the page. */
export interface LanguageHost {
  store(code: LangCode): void;
  setPageLanguage(locale: string): void;
}

let host: LanguageHost = { store: () => {}, setPageLanguage: () => {} };
let current: LangCode = "en";
const listeners: Array<() => void> = [];

/** Installs the page's host and the language chosen at start (no listeners run). */
export function initLanguage(code: LangCode, pageHost?: LanguageHost): void {
  if (pageHost) host = pageHost;
  current = code;
  host.setPageLanguage(languageOf(code).locale);
}

export function currentLanguage(): LangCode {
  return current;
}

export function currentLocale(): string {
  return languageOf(current).locale;
}

/** Makes `code` current, stores it, marks the page and calls every listener in order. */
export function setLanguage(code: LangCode): void {
  if (code === current || !isLangCode(code)) return;
  current = code;
  try {
    host.store(code);
  } catch {
    // An unavailable storage only means the choice is not remembered.
  }
  host.setPageLanguage(languageOf(code).locale);
  for (const listener of [...listeners]) listener();
}

/** Registers a listener called after every change of language; answers its remover. */
export function onLanguageChange(listener: () => void): () => void {
  listeners.push(listener);
  return () => {
    const at = listeners.indexOf(listener);
    if (at >= 0) listeners.splice(at, 1);
  };
}

export type Translate = (key: string, params?: Params) => string;

/** Looks a key up in the current language, then English, then answers the key itself. */
export function lookup(table: TextTable, key: string, lang: LangCode = current): string {
  const own = table[lang];
  if (Object.prototype.hasOwnProperty.call(own, key)) return own[key]!;
  if (Object.prototype.hasOwnProperty.call(table.en, key)) return table.en[key]!;
  return key;
}

export function translator(table: TextTable): Translate {
  return (key, params) => formatText(lookup(table, key), params);
}

/** The reference set of a table's keys (its Portuguese map). */
export function hasKey(table: TextTable, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(table.pt, key);
}
