import assert from "node:assert/strict";
import { test } from "node:test";
import { prepareOpen, secretLabel, targetText, type OpenSteps } from "../src/core/open-request.js";
import type { Connection, SshAuth, VaultStatus } from "../src/core/types.js";
import { DEFAULT_SERIAL } from "../src/core/format.js";

const connection = (protocol: Connection["protocol"], sshAuth: SshAuth = { kind: "password" }): Connection => ({
  id: "c1", folderId: null, name: "web", protocol, host: "10.0.0.5", port: 22, username: "deploy", sshAuth,
  rdp: { width: 1280, height: 800, domain: null }, jumpHostId: null, tunnels: [], serial: { ...DEFAULT_SERIAL },
});

const KEY: SshAuth = { kind: "key", path: "/k" };
const VAULT_KEY: SshAuth = { kind: "vaultKey", keyId: "k1" };

interface Script {
  vault: VaultStatus;
  saved?: boolean;
  /** What the unlock or create dialog does: "ok" unlocks, "cancel" gives up. */
  dialog?: "ok" | "cancel";
  /** The secret prompt: typed text and remember, or cancelled. */
  prompt?: { secret: string; remember: boolean } | null;
}

// A recording of which dialogs ran, in order, and the request (or null).
async function run(conn: Connection, s: Script): Promise<[string[], unknown]> {
  let vault = s.vault;
  const seen: string[] = [];
  const dialog = async (mode: string) => {
    seen.push(mode);
    if (s.dialog === "ok") vault = "unlocked";
    return s.dialog === "ok";
  };
  const steps: OpenSteps = {
    vaultStatus: () => vault,
    hasSavedSecret: () => Boolean(s.saved) && vault === "unlocked",
    ensureUnlocked: () => dialog(vault === "missing" ? "create" : "unlock"),
    unlock: () => dialog("unlock"),
    askSecret: async () => {
      seen.push("secret");
      return s.prompt ?? null;
    },
  };
  const request = await prepareOpen(conn, steps);
  return [seen, request && { secret: request.secret, remember: request.remember }];
}

test("preparing an open request", async () => {
  const typed = { secret: "pw", remember: true };
  const none = { secret: null, remember: false };
  const rows: Array<[string, Connection, Script, string[], unknown]> = [
    ["serial: nothing asked", connection("serial"), { vault: "locked" }, [], none],
    ["vault key, vault unlocked", connection("ssh", VAULT_KEY), { vault: "unlocked" }, [], none],
    ["vault key, vault locked, unlocked", connection("ssh", VAULT_KEY), { vault: "locked", dialog: "ok" }, ["unlock"], none],
    ["vault key, vault missing, create cancelled", connection("ssh", VAULT_KEY), { vault: "missing", dialog: "cancel" }, ["create"], null],
    ["password, saved secret, unlocked", connection("ssh"), { vault: "unlocked", saved: true }, [], none],
    ["password, saved secret, locked then unlocked", connection("ssh"), { vault: "locked", saved: true, dialog: "ok" }, ["unlock"], none],
    ["password, locked, unlock cancelled: asked later, by its tab", connection("ssh"), { vault: "locked", saved: true, dialog: "cancel", prompt: typed }, ["unlock"], none],
    ["password, vault missing: asked later, by its tab", connection("ssh"), { vault: "missing", prompt: typed }, [], none],
    ["key file, no saved passphrase: asks", connection("ssh", KEY), { vault: "unlocked", prompt: typed }, ["secret"], typed],
    ["key file, empty passphrase typed", connection("ssh", KEY), { vault: "missing", prompt: { secret: "", remember: false } }, ["secret"], { secret: "", remember: false }],
    ["prompt cancelled: no open", connection("ssh", KEY), { vault: "unlocked", prompt: null }, ["secret"], null],
    ["rdp without a saved secret, locked, cancelled", connection("rdp"), { vault: "locked", dialog: "cancel", prompt: typed }, ["unlock", "secret"], typed],
    ["rdp with a saved secret", connection("rdp"), { vault: "unlocked", saved: true }, [], none],
  ];
  for (const [name, conn, script, dialogs, request] of rows) {
    assert.deepEqual(await run(conn, script), [dialogs, request], name);
  }
});

test("the prompt's label and the target text", () => {
  assert.equal(secretLabel(connection("ssh", KEY)), "secret.passphrase");
  assert.equal(secretLabel(connection("ssh")), "secret.password");
  assert.equal(secretLabel(connection("rdp")), "secret.password");
  assert.equal(targetText(connection("ssh")), "deploy@10.0.0.5:22");
});
