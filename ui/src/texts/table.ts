// Builds a text table from rows of one key and its four texts, so that a
// key can never be missing from one language.
import type { TextTable } from "../core/i18n.js";

/** key, English, Spanish, Portuguese (Brazil), Simplified Chinese */
export type TextRow = readonly [key: string, en: string, es: string, pt: string, zh: string];

export function tableOf(rows: readonly TextRow[]): TextTable {
  const en: Record<string, string> = {};
  const es: Record<string, string> = {};
  const pt: Record<string, string> = {};
  const zh: Record<string, string> = {};
  for (const [key, e, s, p, z] of rows) {
    if (key in pt) throw new Error(`duplicate text key ${key}`);
    en[key] = e;
    es[key] = s;
    pt[key] = p;
    zh[key] = z;
  }
  return Object.freeze({ en, es, pt, zh });
}
