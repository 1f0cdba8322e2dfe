import assert from "node:assert/strict";
import { test } from "node:test";
import { aboutAction, checkedText, manualCheckText, noticeShown, readStatus, type UpdateStatus } from "../src/core/update-notice.js";
import { translator } from "../src/core/i18n.js";
import { UPDATE_TEXTS } from "../src/texts/update.js";

const status = (latest: string, available: boolean): UpdateStatus => ({ current: "0.2.2", latest, available });

test("the notice shows an available version that was not dismissed", async (t) => {
  const rows: Array<[string, UpdateStatus | null, string | null, boolean]> = [
    ["before the first answer", null, null, false],
    ["nothing newer", status("0.2.2", false), null, false],
    ["newer", status("0.3.0", true), null, true],
    ["that version dismissed", status("0.3.0", true), "0.3.0", false],
    ["a later version after a dismissal", status("0.3.1", true), "0.3.0", true],
  ];
  for (const [name, last, skipped, want] of rows) await t.test(name, () => assert.equal(noticeShown(last, skipped), want));
});

test("the About button downloads when an update is known, else checks", () => {
  assert.equal(aboutAction(null), "check");
  assert.equal(aboutAction(status("0.2.2", false)), "check");
  assert.equal(aboutAction(status("0.3.0", true)), "download");
});

test("a manual check's line and the reply's reading", () => {
  assert.deepEqual(checkedText(status("0.3.0", true)), { key: "update.available", params: { version: "0.3.0" } });
  assert.deepEqual(checkedText(status("0.2.2", false)), { key: "update.upToDate" });
  assert.deepEqual(readStatus({ current: "0.2.2", latest: "1.0", available: true }), status("1.0", true));
  for (const bad of [null, "x", {}, { available: "yes" }]) {
    assert.equal(readStatus(bad), null, JSON.stringify(bad));
    // A manual check never stays on "Checking…": a reply it can't read is a failure.
    const { key, params } = manualCheckText(readStatus(bad));
    assert.equal(translator(UPDATE_TEXTS)(key, params), "Couldn't check for updates: the answer could not be read.");
  }
  assert.deepEqual(manualCheckText(status("0.3.0", true)), checkedText(status("0.3.0", true)));
});
