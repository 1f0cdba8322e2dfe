import assert from "node:assert/strict";
import { test } from "node:test";
import { buildConnection, collectTunnels, jumpCandidates, portAfterSwitch, validPort, type ConnForm } from "../src/core/conn-form.js";
import { DEFAULT_SERIAL, emptyTree } from "../src/core/format.js";
import type { Connection } from "../src/core/types.js";

const form = (over: Partial<ConnForm>): ConnForm => ({
  protocol: "ssh", name: " web ", folderId: "", host: " h.lan ", port: "22", username: " ops ", auth: "password", keyId: "",
  keyPath: "", rdpWidth: "", rdpHeight: "", rdpDomain: "", serialPort: "", serialBaud: "9600", serialDataBits: "8",
  serialStopBits: "1", serialParity: "none", serialFlow: "none", jumpHostId: "j", tunnels: [], secret: null, forgetSecret: false, ...over,
});
const id = () => "new-id";

test("form to Connection per protocol", async (t) => {
  const rows: Array<[string, Partial<ConnForm>, Partial<Connection>]> = [
    ["ssh with password and jump host", {}, { id: "new-id", name: "web", host: "h.lan", port: 22, username: "ops", sshAuth: { kind: "password" }, jumpHostId: "j", serial: { ...DEFAULT_SERIAL } }],
    ["ssh with a key file", { auth: "key", keyPath: " ~/.ssh/id " }, { sshAuth: { kind: "key", path: "~/.ssh/id" } }],
    ["ssh with a vault key", { auth: "vaultKey", keyId: "k1" }, { sshAuth: { kind: "vaultKey", keyId: "k1" } }],
    ["rdp: no jump host, size and domain", { protocol: "rdp", port: "3389", rdpWidth: "1280", rdpHeight: "x", rdpDomain: " CORP " }, { port: 3389, jumpHostId: null, rdp: { width: 1280, height: 0, domain: "CORP" } }],
    ["rdp without a domain", { protocol: "rdp" }, { rdp: { width: 0, height: 0, domain: null } }],
    ["serial: device as host, port 0, no user", { protocol: "serial", serialPort: " /dev/ttyUSB0 ", serialBaud: "115200", serialParity: "even", serialFlow: "hardware", serialStopBits: "2", serialDataBits: "7" },
      { host: "/dev/ttyUSB0", port: 0, username: "", jumpHostId: null, tunnels: [], serial: { baudRate: 115200, dataBits: 7, parity: "even", stopBits: 2, flowControl: "hardware" } }],
  ];
  for (const [name, over, want] of rows) {
    await t.test(name, () => {
      const built = buildConnection(form(over), null, id);
      assert.ok("connection" in built);
      for (const [key, value] of Object.entries(want)) assert.deepEqual(built.connection[key as keyof Connection], value, key);
    });
  }
});

test("form problems", async (t) => {
  const rows: Array<[string, Partial<ConnForm>, string]> = [
    ["a key file without a path", { auth: "key", keyPath: " " }, "conn.errorKeyPath"],
    ["a vault key not chosen", { auth: "vaultKey" }, "conn.errorVaultKey"],
    ["a bad tunnel", { tunnels: [{ kind: "local", listenPort: "1e3", destHost: "x", destPort: "80" }] }, "adv.errorPort"],
  ];
  for (const [name, over, want] of rows) {
    await t.test(name, () => {
      const built = buildConnection(form(over), null, id);
      assert.ok(!("connection" in built));
      assert.equal(built.key, want);
    });
  }
  assert.ok("connection" in buildConnection(form({ protocol: "rdp", auth: "vaultKey" }), null, id), "SSH checks only for SSH");
});

test("the edited record keeps its id and its serial options; the secret as typed", () => {
  const edited = { id: "old", serial: { ...DEFAULT_SERIAL, baudRate: 19200 } } as Connection;
  const built = buildConnection(form({ secret: " s3cret ", forgetSecret: true }), edited, id);
  assert.ok("connection" in built);
  assert.equal(built.connection.id, "old");
  assert.equal(built.connection.serial.baudRate, 19200);
  assert.equal(built.secret, " s3cret ");
  assert.equal(built.forgetSecret, true);
  const empty = buildConnection(form({ secret: "" }), null, id);
  assert.ok("connection" in empty && empty.secret === null);
});

test("tunnel ports", async (t) => {
  const rows: Array<[string, number | null]> = [["08080", 8080], ["0", null], ["65536", null], ["1e3", null], ["", null], [" 22 ", 22], ["-1", null]];
  for (const [text, want] of rows) await t.test(JSON.stringify(text), () => assert.equal(validPort(text), want));
  assert.deepEqual(collectTunnels([{ kind: "dynamic", listenPort: "1080", destHost: "ignored", destPort: "x" }]), [{ kind: "dynamic", listenPort: 1080, destHost: "", destPort: 0 }]);
  assert.deepEqual(collectTunnels([{ kind: "local", listenPort: "1", destHost: "a", destPort: "2" }, { kind: "remote", listenPort: "3", destHost: " ", destPort: "4" }]), { key: "adv.errorDest", params: { n: 2 }, advanced: true });
});

test("port follows the protocol unless typed", () => {
  assert.equal(portAfterSwitch("22", "rdp"), "3389");
  assert.equal(portAfterSwitch("", "ssh"), "22");
  assert.equal(portAfterSwitch("3389", "ssh"), "22");
  assert.equal(portAfterSwitch("2222", "rdp"), "2222");
});

test("jump candidates leave out chains back to the edited connection", () => {
  const c = (cid: string, jump: string | null, protocol: Connection["protocol"] = "ssh") => ({ id: cid, jumpHostId: jump, protocol }) as Connection;
  const tree = { ...emptyTree(), connections: [c("A", null), c("B", "A"), c("C", "B"), c("D", null), c("R", null, "rdp")] };
  assert.deepEqual(jumpCandidates(tree, "A").map((x) => x.id), ["D"]);
  assert.deepEqual(jumpCandidates(tree, null).map((x) => x.id), ["A", "B", "C", "D"]);
});
