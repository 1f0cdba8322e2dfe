// The formatters of long lists are made once per language: a row costs a
// format, never a new Intl formatter, and a change of language gets the
// new language's wording.
import assert from "node:assert/strict";
import { test } from "node:test";
import { relativeTime } from "../src/core/copilot.js";
import { formatBytes, formatDateTime, formatFullDateTime, perLocale } from "../src/core/format.js";

type Kind = "NumberFormat" | "DateTimeFormat" | "RelativeTimeFormat";
const made: Record<Kind, number> = { NumberFormat: 0, DateTimeFormat: 0, RelativeTimeFormat: 0 };
const real = { NumberFormat: Intl.NumberFormat, DateTimeFormat: Intl.DateTimeFormat, RelativeTimeFormat: Intl.RelativeTimeFormat };
for (const kind of Object.keys(made) as Kind[]) {
  const Real = real[kind] as unknown as new (...args: unknown[]) => object;
  (Intl as unknown as Record<Kind, unknown>)[kind] = new Proxy(Real, {
    construct(target, args) {
      made[kind] += 1;
      return new target(...args);
    },
  });
}

const DAY = 86_400;
const NOW = 1_800_000_000;

test("one formatter per language and style, whatever the number of rows", async (t) => {
  // [what, a row's text in a locale, the Intl kind it uses, formatters per locale, the text of row 1 in en-US and es-ES]
  const rows: Array<[string, (locale: string, i: number) => string, Kind, number, [string, string]]> = [
    ["formatBytes", (locale, i) => formatBytes(1024 + i * 512, locale), "NumberFormat", 2, ["1.5 KB", "1,5 KB"]],
    ["formatDateTime", (locale, i) => formatDateTime(NOW + i * DAY, locale), "DateTimeFormat", 1,
      [new real.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "short" }).format((NOW + DAY) * 1000),
        new real.DateTimeFormat("es-ES", { dateStyle: "short", timeStyle: "short" }).format((NOW + DAY) * 1000)]],
    ["formatFullDateTime", (locale, i) => formatFullDateTime(NOW + i * DAY, locale), "DateTimeFormat", 1,
      [new Date((NOW + DAY) * 1000).toLocaleString("en-US"), new Date((NOW + DAY) * 1000).toLocaleString("es-ES")]],
    ["relativeTime", (locale, i) => relativeTime(NOW - i * DAY, NOW, locale), "RelativeTimeFormat", 1, ["yesterday", "ayer"]],
  ];
  for (const [name, row, kind, perLanguage, [en, es]] of rows) {
    await t.test(name, () => {
      const before = made[kind];
      const texts: string[] = [];
      // 2,000 rows drawn in English, the language changed, and drawn again, twice.
      for (const locale of ["en-US", "es-ES", "en-US", "es-ES"]) {
        for (let i = 0; i < 500; i++) texts.push(row(locale, i));
      }
      assert.ok(made[kind] - before <= 2 * perLanguage, `${made[kind] - before} formatters made`);
      assert.equal(texts[1]!.replace(/\u00a0/g, " "), en);
      assert.equal(texts[501]!.replace(/\u00a0/g, " "), es);
      assert.equal(texts[1001], texts[1]);
    });
  }
});

test("perLocale makes each locale's value once, on first use", () => {
  const asked: string[] = [];
  const get = perLocale((locale) => {
    asked.push(locale);
    return { locale };
  });
  assert.equal(asked.length, 0);
  const en = get("en-US");
  assert.equal(get("pt-BR").locale, "pt-BR");
  assert.equal(get("en-US"), en);
  assert.deepEqual(asked, ["en-US", "pt-BR"]);
});
