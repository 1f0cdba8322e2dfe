import assert from "node:assert/strict";
import { test } from "node:test";
import { backupFileName, vaultFields, vaultFormError, type VaultMode } from "../src/core/vault-form.js";

test("vault form checks", async (t) => {
  const rows: Array<[string, VaultMode, string, string, string, string | null]> = [
    ["create: 7 characters is too short", "create", "1234567", "", "1234567", "vault.error.tooShort"],
    ["create: 8 code points with two emoji pass", "create", "abc😀d😀ef", "", "abc😀d😀ef", null],
    ["create: a different confirmation", "create", "12345678", "", "12345679", "vault.error.mismatch"],
    ["unlock: empty", "unlock", "", "", "", "vault.error.empty"],
    ["unlock: any length", "unlock", "x", "", "", null],
    ["authorize: empty", "authorize", "", "", "", "vault.error.empty"],
    ["change: the new password's length first", "change", "", "short", "short", "vault.error.tooShort"],
    ["change: then its confirmation", "change", "", "longenough", "longenougH", "vault.error.mismatch"],
    ["change: then the current password", "change", "", "longenough", "longenough", "vault.error.empty"],
    ["backup: empty", "backup", "", "", "", "vault.error.empty"],
    ["restore: given", "restore", "pw", "", "", null],
  ];
  for (const [name, mode, password, next, confirm, want] of rows) {
    await t.test(name, () => assert.equal(vaultFormError(mode, { password, next, confirm })?.key ?? null, want));
  }
  assert.deepEqual(vaultFormError("create", { password: "a", next: "", confirm: "a" })?.params, { n: 8 });
});

test("vault fields per mode and secret store", () => {
  assert.deepEqual(vaultFields("create", true), { next: false, confirm: true, remember: true });
  assert.deepEqual(vaultFields("change", true), { next: true, confirm: true, remember: false });
  for (const mode of ["create", "unlock", "restore"] as const) assert.equal(vaultFields(mode, false).remember, false, mode);
  assert.equal(vaultFields("authorize", true).remember, false);
});

test("backup file name uses the UTC day", () => {
  assert.equal(backupFileName(new Date("2026-03-04T23:59:59-05:00")), "qarnview-backup-2026-03-05.qnvault");
});
