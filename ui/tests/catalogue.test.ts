import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import type { TextTable } from "../src/core/i18n.js";
import { APP_TEXTS } from "../src/texts/app.js";
import { BACKEND_TEXTS } from "../src/texts/backend.js";
import { STATUS_TEXTS } from "../src/texts/status.js";
import { TREE_TEXTS } from "../src/texts/tree.js";
import { VAULT_TEXTS } from "../src/texts/vault.js";
import { CONN_TEXTS } from "../src/texts/conn.js";
import { IMPORT_TEXTS } from "../src/texts/import.js";
import { MX_TEXTS } from "../src/texts/multiexec.js";
import { TERM_TEXTS } from "../src/texts/term.js";
import { SESSION_TEXTS } from "../src/texts/session.js";
import { VM_TEXTS } from "../src/texts/vault-manager.js";
import { UPDATE_TEXTS } from "../src/texts/update.js";
import { LOCAL_TEXTS } from "../src/texts/local.js";
import { COPILOT_TEXTS } from "../src/texts/copilot.js";
import { RDP_TEXTS } from "../src/texts/rdp.js";

const TABLES: Record<string, TextTable> = { backend: BACKEND_TEXTS, status: STATUS_TEXTS, app: APP_TEXTS, tree: TREE_TEXTS, vault: VAULT_TEXTS, conn: CONN_TEXTS, import: IMPORT_TEXTS, mx: MX_TEXTS };
TABLES.term = TERM_TEXTS;
TABLES.session = SESSION_TEXTS;
TABLES.vaultManager = VM_TEXTS;
TABLES.update = UPDATE_TEXTS;
TABLES.local = LOCAL_TEXTS;
TABLES.copilot = COPILOT_TEXTS;
TABLES.rdp = RDP_TEXTS;
const CODES = ["pt", "en", "es", "zh"] as const;

// Texts whose English wording has straight quotation marks on purpose.
const STRAIGHT_QUOTES = new Set(["en snip.confirmDelete"]);

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

for (const [name, table] of Object.entries(TABLES)) {
  test(`${name} table: the same keys and placeholders in all four languages`, () => {
    const keys = Object.keys(table.pt).sort();
    for (const code of CODES) assert.deepEqual(Object.keys(table[code]).sort(), keys, code);
    for (const key of keys) {
      const want = placeholders(table.en[key]!);
      for (const code of CODES) assert.deepEqual(placeholders(table[code][key]!), want, `${code} ${key}`);
    }
  });

  test(`${name} table: plural forms and typography`, () => {
    for (const key of Object.keys(table.pt)) {
      const plural = table.en[key]!.includes("|");
      for (const code of ["en", "es", "pt"] as const) {
        const text = table[code][key]!;
        assert.equal(text.includes("|"), plural, `${code} ${key}: a singular and a plural form, or neither`);
        if (plural) assert.equal(text.split("|").length, 2, `${code} ${key}`);
      }
      for (const code of CODES) {
        const text = table[code][key]!;
        assert.ok(text.length > 0, `${code} ${key} is empty`);
        if (!STRAIGHT_QUOTES.has(`${code} ${key}`)) assert.ok(!text.includes('"'), `${code} ${key}: typographic quotes only`);
        assert.ok(!text.includes("..."), `${code} ${key}: the ellipsis is one character`);
      }
      assert.ok(!table.zh[key]!.includes("|"), `zh ${key} has one form`);
      if (plural) assert.ok(placeholders(table.en[key]!).includes("n"), `${key} is chosen by n`);
    }
  });
}

test("back-end table: no final full stop in English", () => {
  for (const [key, text] of Object.entries(BACKEND_TEXTS.en)) assert.ok(!text.endsWith("."), key);
});

test("back-end table: the 130 keys of the back end", () => {
  assert.equal(Object.keys(BACKEND_TEXTS.pt).length, 130);
});

// Every key that C++ code raises must have its texts here.
function sourceFiles(dir: string): string[] {
  let out: string[] = [];
  let names: string[];
  try {
    names = readdirSync(dir);
  } catch {
    return out;
  }
  for (const name of names) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== "tests") out = out.concat(sourceFiles(path));
    }
    else if (/\.(cpp|hpp|h|cc)$/.test(name) && !/_test\.|fuzz/.test(name)) out.push(path);
  }
  return out;
}

test("every message key raised in the C++ sources is in the back-end table", () => {
  const repo = join(import.meta.dirname, "..", "..");
  const raised = /\b(?:UserError|code|code_with|coded)\s*\(\s*"([a-z]+(?:\.[a-z]+)?\.[a-zA-Z]+)"/g;
  const missing = new Set<string>();
  for (const file of [...sourceFiles(join(repo, "core", "src")), ...sourceFiles(join(repo, "app"))]) {
    for (const match of readFileSync(file, "utf8").matchAll(raised)) {
      if (!Object.prototype.hasOwnProperty.call(BACKEND_TEXTS.pt, match[1]!)) missing.add(`${match[1]} (${file})`);
    }
  }
  assert.deepEqual([...missing], []);
});

test("the session tab tips have the tab texts", () => {
  assert.equal(SESSION_TEXTS.en["serial.tabTip"], "{port} · {settings}");
  assert.equal(SESSION_TEXTS.en["local.tabTip"], "Local terminal: {shell}");
});

// One name for the vault in Chinese, and the informal address in Spanish, across every table.
test("one wording across the tables: 保管库 in Chinese, tú in Spanish", () => {
  const formalSpanish = /\b(edite|introduzca|seleccione|haga|intente|elija|pulse|escriba|guarde|cree|desbloquee|confirme|vuelva|compruebe|revise|espere|cambie|añada|usted)\b/i;
  for (const [name, table] of Object.entries(TABLES)) {
    for (const [key, text] of Object.entries(table.zh)) assert.ok(!text.includes("保险库"), `${name} zh ${key}`);
    for (const [key, text] of Object.entries(table.es)) assert.ok(!formalSpanish.test(text), `${name} es ${key}: ${text}`);
  }
});
