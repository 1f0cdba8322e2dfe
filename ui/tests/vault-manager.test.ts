import assert from "node:assert/strict";
import { test } from "node:test";
import type { Connection, TreePayload } from "../src/core/types.js";
import {
  AUTH_WINDOW_MS, AuthWindow, exportFileName, keyNameFromPath, keyRequest, keyRows, secretKind, secretRows,
  type KeyFields, type KeySource,
} from "../src/core/vault-manager.js";
import { DEFAULT_SERIAL } from "../src/core/format.js";

const conn = (id: string, name: string, extra: Partial<Connection> = {}): Connection => ({
  id, folderId: null, name, protocol: "ssh", host: `${name}.lan`, port: 22, username: "ops",
  sshAuth: { kind: "password" }, rdp: { width: 1280, height: 800, domain: null }, jumpHostId: null, tunnels: [],
  serial: DEFAULT_SERIAL, ...extra,
});
const key = (id: string, name: string, algorithm = "ssh-ed25519") =>
  ({ id, name, algorithm, fingerprint: `SHA256:${id}`, publicKey: `${algorithm} AAAA ${name}`, encrypted: false });

const PAYLOAD: TreePayload = {
  folders: [],
  connections: [
    conn("c1", "zeta", { host: "10.0.0.9" }),
    conn("c2", "Älpha", { sshAuth: { kind: "key", path: "/k" } }),
    conn("c3", "beta", { protocol: "rdp", username: "Admin" }),
    conn("c4", "gamma", { sshAuth: { kind: "vaultKey", keyId: "k1" } }),
    conn("c5", "delta", { sshAuth: { kind: "vaultKey", keyId: "k1" } }),
  ],
  savedSecrets: ["gone-1", "c1", "c3", "c2", "gone-2"],
  vaultKeys: [key("k2", "Deploy"), key("k1", "bastion", "rsa-sha2-512")],
  vault: { status: "unlocked", keystoreError: null },
};
const collate = new Intl.Collator("en-US").compare;

test("secret rows: filter on name, host and user; removed ones last and always kept", async (t) => {
  const rows: Array<[string, string, string[]]> = [
    ["no filter: collated by name, removed last in payload order", "", ["c2", "c3", "c1", "gone-1", "gone-2"]],
    ["by host, trimmed", "  10.0.0 ", ["c1", "gone-1", "gone-2"]],
    ["by user, any case", "ADMIN", ["c3", "gone-1", "gone-2"]],
    ["by name", "älp", ["c2", "gone-1", "gone-2"]],
    ["nothing matches", "nope", ["gone-1", "gone-2"]],
  ];
  for (const [name, filter, want] of rows) {
    await t.test(name, () => assert.deepEqual(secretRows(PAYLOAD, filter, collate).map((r) => r.id), want));
  }
  const removed = secretRows(PAYLOAD, "", collate).at(-1)!;
  assert.equal(removed.connection, null);
});

test("secret kind: a passphrase only for SSH with a key file", () => {
  assert.equal(secretKind(PAYLOAD.connections[1]!), "passphrase");
  assert.equal(secretKind(PAYLOAD.connections[0]!), "password");
  assert.equal(secretKind(conn("x", "x", { protocol: "rdp", sshAuth: { kind: "key", path: "/k" } })), "password");
  assert.equal(secretKind(null), "password");
});

test("key rows: filter on name, fingerprint and algorithm, payload order, users in tree order", () => {
  assert.deepEqual(keyRows(PAYLOAD, "").map((r) => [r.key.id, r.users]), [["k2", []], ["k1", ["gamma", "delta"]]]);
  assert.deepEqual(keyRows(PAYLOAD, "RSA").map((r) => r.key.id), ["k1"]);
  assert.deepEqual(keyRows(PAYLOAD, "sha256:k2").map((r) => r.key.id), ["k2"]);
  assert.deepEqual(keyRows(PAYLOAD, "deploy").map((r) => r.key.id), ["k2"]);
});

test("file names of keys", async (t) => {
  const exports: Array<[string, string]> = [
    ["Prod deploy", "Prod_deploy.pem"],
    ["a  b/c", "a_b_c.pem"],
    ["ключ №1", "_1.pem"],
    ["id_ed25519.v2-x", "id_ed25519.v2-x.pem"],
  ];
  for (const [name, want] of exports) await t.test(`export ${name}`, () => assert.equal(exportFileName(name), want));
  const picks: Array<[string, string]> = [
    ["/home/me/.ssh/DEPLOY.PEM", "DEPLOY"],
    ["C:\\keys\\bastion.Key", "bastion"],
    ["/k/id_ed25519", "id_ed25519"],
    ["/k/cert.pem.bak", "cert.pem.bak"],
    ["plain.pem", "plain"],
  ];
  for (const [path, want] of picks) await t.test(`pick ${path}`, () => assert.equal(keyNameFromPath(path), want));
});

test("the confirmation window: closed at first, 110 s once granted, ended at once", () => {
  const w = new AuthWindow();
  assert.equal(w.expired(1_000), true);
  assert.equal(w.secondsLeft(1_000), 0);
  w.grant(10_000);
  assert.equal(w.expired(10_000 + 60_000), false, "a second reveal within the window asks nothing");
  assert.equal(w.secondsLeft(10_000 + 400), 110);
  assert.equal(w.expired(10_000 + AUTH_WINDOW_MS), false);
  assert.equal(w.expired(10_000 + 120_000), true, "two minutes later it asks again");
  w.grant(0);
  w.end();
  assert.equal(w.expired(1), true);
});

test("the key dialog's request per source", async (t) => {
  const fields = (over: Partial<KeyFields>): KeyFields => ({ name: " k ", path: "", pem: "", passphrase: "", comment: "", ...over });
  const rows: Array<[string, KeySource, Partial<KeyFields>, unknown]> = [
    ["a blank name is refused", "generate", { name: "  " }, { kind: "refused", error: "vm.key.nameRequired" }],
    ["generate without a comment uses the name", "generate", { comment: "  " }, { kind: "generate", name: "k", comment: "k" }],
    ["generate with a comment, trimmed", "generate", { comment: " me@box " }, { kind: "generate", name: "k", comment: "me@box" }],
    ["a file is required", "file", {}, { kind: "refused", error: "vm.key.fileRequired" }],
    ["file: path, no text, empty passphrase as null", "file", { path: "/k/id", pem: "ignored" },
      { kind: "import", name: "k", pem: null, path: "/k/id", passphrase: null }],
    ["paste: the text as pasted, passphrase as typed", "paste", { pem: " text\n", passphrase: " p " },
      { kind: "import", name: "k", pem: " text\n", path: null, passphrase: " p " }],
  ];
  for (const [name, source, over, want] of rows) await t.test(name, () => assert.deepEqual(keyRequest(source, fields(over)), want));
});
