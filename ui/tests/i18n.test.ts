import assert from "node:assert/strict";
import { test } from "node:test";
import {
  chooseLanguage, currentLanguage, currentLocale, formatText, initLanguage, onLanguageChange, setLanguage, translator,
  type LangCode, type Params, type TextTable,
} from "../src/core/i18n.js";

test("formatText", async (t) => {
  const rows: Array<[string, string, Params | undefined, string]> = [
    ["singular for n = 1", "{n} file|{n} files", { n: 1 }, "1 file"],
    ["plural for n = 0", "{n} file|{n} files", { n: 0 }, "0 files"],
    ["plural for n = 2", "{n} file|{n} files", { n: 2 }, "2 files"],
    ["n given as the text 1", "{n} file|{n} files", { n: "1" }, "1 file"],
    ["pieces after a second bar ignored", "a|b|c", { n: 5 }, "b"],
    ["no split without n", "a|b {x}", { x: 1 }, "a|b 1"],
    ["no params: unchanged", "a|b {name}", undefined, "a|b {name}"],
    ["empty params keep placeholders", "hello {name}", {}, "hello {name}"],
    ["unknown placeholder kept", "{a} and {b}", { a: "x" }, "x and {b}"],
    ["every occurrence filled", "{a}{a}", { a: "z" }, "zz"],
    ["text form of values", "{a} {b}", { a: 0, b: false }, "0 false"],
    ["text without bar and n", "at least {n} characters", { n: 8 }, "at least 8 characters"],
    ["placeholder letters, digits, underscores", "{x_1}", { x_1: "ok" }, "ok"],
    ["braces around non-words untouched", "{a b} {}", { "a b": 1 }, "{a b} {}"],
  ];
  for (const [name, text, params, want] of rows) {
    await t.test(name, () => assert.equal(formatText(text, params), want));
  }
});

test("chooseLanguage", async (t) => {
  const rows: Array<[string, string | null, readonly string[] | string | null, LangCode]> = [
    ["stored code wins", "es", ["pt-BR"], "es"],
    ["stored fr ignored, browser decides", "fr", ["pt-BR"], "pt"],
    ["zh-TW selects zh", null, ["zh-TW"], "zh"],
    ["zh-cn selects zh", null, "zh-cn", "zh"],
    ["de-DE selects en", null, ["de-DE", "es"], "en"],
    ["only the first browser language counts", null, ["fr", "es"], "en"],
    ["upper case browser language", null, ["PT"], "pt"],
    ["nothing known gives en", null, null, "en"],
    ["empty list gives en", null, [], "en"],
  ];
  for (const [name, stored, browser, want] of rows) {
    await t.test(name, () => assert.equal(chooseLanguage(stored, browser), want));
  }
});

const TABLE: TextTable = {
  en: { both: "Both", onlyEn: "English only", empty: "x", count: "{n} item|{n} items" },
  es: { both: "Ambos", empty: "", count: "{n} elemento|{n} elementos" },
  pt: { both: "Ambos", onlyEn: "", empty: "", count: "{n} item|{n} itens" },
  zh: { both: "两者", count: "{n} 项" },
};

test("translator falls back to English, then to the key", () => {
  const t = translator(TABLE);
  initLanguage("es");
  assert.equal(t("both"), "Ambos");
  assert.equal(t("onlyEn"), "English only");
  assert.equal(t("missing.key"), "missing.key");
  assert.equal(t("empty"), "", "an empty text is a text");
  assert.equal(t("count", { n: 1 }), "1 elemento");
  initLanguage("zh");
  assert.equal(t("count", { n: 1 }), "1 项");
  assert.equal(t("count", { n: 3 }), "3 项");
  initLanguage("en");
});

test("setLanguage stores, marks the page and calls listeners in order", () => {
  const stored: string[] = [];
  const locales: string[] = [];
  initLanguage("en", { store: (c) => stored.push(c), setPageLanguage: (l) => locales.push(l) });
  const calls: string[] = [];
  const offA = onLanguageChange(() => calls.push(`a:${currentLanguage()}`));
  const offB = onLanguageChange(() => calls.push(`b:${currentLocale()}`));
  setLanguage("pt");
  setLanguage("pt");
  offA();
  setLanguage("zh");
  offB();
  assert.deepEqual(calls, ["a:pt", "b:pt-BR", "b:zh-CN"]);
  assert.deepEqual(stored, ["pt", "zh"]);
  assert.deepEqual(locales, ["en-US", "pt-BR", "zh-CN"]);
  initLanguage("en");
});

test("a storage failure does not stop a change of language", () => {
  initLanguage("en", {
    store: () => {
      throw new Error("storage unavailable");
    },
    setPageLanguage: () => {},
  });
  let called = false;
  const off = onLanguageChange(() => (called = true));
  setLanguage("es");
  off();
  assert.equal(currentLanguage(), "es");
  assert.ok(called);
  initLanguage("en");
});
