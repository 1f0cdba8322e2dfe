import assert from "node:assert/strict";
import { test } from "node:test";
import {
  cdLine,
  clickSelection,
  hasControlChars,
  progressLabel,
  progressPercent,
  renameTarget,
  selectedFiles,
  shownPath,
  statusText,
  validName,
  type RemoteEntry,
} from "../src/core/files.js";
import { translator } from "../src/core/i18n.js";
import { FILES_TEXTS } from "../src/texts/files.js";

const t = translator(FILES_TEXTS);

function entry(name: string, isDir: boolean): RemoteEntry {
  return { name, path: `/d/${name}`, isDir, isLink: false, size: 1, modified: null, mode: null };
}

test("cd line: quoted, and refused with control characters", () => {
  const rows: Array<[string, string, string | null]> = [
    ["plain", "/srv/www", "cd '/srv/www'\r"],
    ["single quote", "/tmp/it's", "cd '/tmp/it'\\''s'\r"],
    ["blanks and $", "/a b/$(rm -rf ~)", "cd '/a b/$(rm -rf ~)'\r"],
    ["newline", "/tmp/a\nrm -rf ~", null],
    ["escape", "/tmp/\u001b[31m", null],
    ["DEL", "/tmp/\u007f", null],
    ["C1", "/tmp/\u009b", null],
    ["byte that is not UTF-8", "/tmp/\uF7FF", null],
  ];
  for (const [name, dir, want] of rows) assert.equal(cdLine(dir), want, name);
  assert.equal(hasControlChars("é ü"), false);
});

test("names: validity, rename target, shown form", () => {
  assert.equal(validName("new"), true);
  assert.equal(validName("  "), false);
  assert.equal(validName("a/b"), false);
  assert.equal(renameTarget("/a.txt", " b.txt "), "/b.txt");
  assert.equal(renameTarget("/d/e/a.txt", "b"), "/d/e/b");
  assert.equal(shownPath("/x/bad\uF7FF.txt"), "/x/bad\uFFFD.txt");
});

test("status and progress texts", () => {
  assert.equal(statusText(t, [entry("a", true), entry("b", false), entry("c", false)]), "1 folder · 2 files");
  assert.equal(statusText(t, []), "0 folders · 0 files");
  const one = { file: "a.bin", index: 1, count: 1, done: 512, total: 2048 };
  assert.equal(progressPercent(one), 25);
  assert.equal(progressLabel(t, "Downloading", one, "en-US"), "Downloading a.bin — 512 B of 2 KB");
  const unknown = { file: "b", index: 2, count: 3, done: 2048, total: 0 };
  assert.equal(progressPercent(unknown), 100);
  assert.equal(progressLabel(t, "Uploading", unknown, "en-US"), "Uploading 2/3 · b — 2 KB");
});

test("selection: ctrl toggles, a click selects one, downloads take the files only", () => {
  let sel = clickSelection(new Set(), "/d/a", false);
  sel = clickSelection(sel, "/d/b", true);
  sel = clickSelection(sel, "/d/dir", true);
  assert.deepEqual([...sel], ["/d/a", "/d/b", "/d/dir"]);
  const entries = [entry("dir", true), entry("a", false), entry("b", false), entry("c", false)];
  assert.deepEqual(selectedFiles(entries, sel).map((e) => e.name), ["a", "b"]);
  assert.deepEqual([...clickSelection(sel, "/d/b", true)], ["/d/a", "/d/dir"]);
  assert.deepEqual([...clickSelection(sel, "/d/c", false)], ["/d/c"]);
  assert.equal(t("files.downloadMany", { n: 2 }), "Download 2 files…");
});
