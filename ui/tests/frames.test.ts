import assert from "node:assert/strict";
import { test } from "node:test";
import { initLanguage } from "../src/core/i18n.js";
import { decodeFrame, type SessionEvent } from "../src/core/frames.js";

const enc = new TextEncoder();
const frame = (tag: number, ...rest: Array<number[] | string>) => {
  const bytes: number[] = [tag];
  for (const piece of rest) bytes.push(...(typeof piece === "string" ? enc.encode(piece) : piece));
  return Uint8Array.from(bytes);
};

test("decodeFrame by tag", async (t) => {
  initLanguage("en");
  const rows: Array<[string, Uint8Array, SessionEvent]> = [
    ["output", frame(0, "hi\r\n"), { kind: "output", data: enc.encode("hi\r\n") }],
    ["output, tag only", frame(0), { kind: "output", data: new Uint8Array() }],
    ["frame", frame(1, [1, 0, 2, 1, 1, 0, 1, 0], [9, 8, 7, 6]),
      { kind: "frame", x: 1, y: 258, width: 1, height: 1, rgba: Uint8Array.from([9, 8, 7, 6]), runs: false }],
    ["frame, tag only", frame(1), { kind: "frame", x: 0, y: 0, width: 0, height: 0, rgba: new Uint8Array(), runs: false }],
    ["frame as runs, the three zero bytes skipped", frame(7, [1, 0, 2, 1, 1, 0, 1, 0, 0, 0, 0], [1, 0, 0, 0, 9, 8, 7, 6]),
      { kind: "frame", x: 1, y: 258, width: 1, height: 1, rgba: Uint8Array.from([1, 0, 0, 0, 9, 8, 7, 6]), runs: true }],
    ["frame as runs, tag only", frame(7), { kind: "frame", x: 0, y: 0, width: 0, height: 0, rgba: new Uint8Array(), runs: true }],
    ["desktopSize", frame(2, [0x00, 0x05, 0x20, 0x03]), { kind: "desktopSize", width: 1280, height: 800 }],
    ["desktopSize, tag only", frame(2), { kind: "desktopSize", width: 0, height: 0 }],
    ["notice", frame(3, '{"code":"ssh.jumpConnected","params":{"hop":"a@b:22"}}'),
      { kind: "notice", parts: [{ code: "ssh.jumpConnected", params: { hop: "a@b:22" } }], text: "Connected to bastion a@b:22" }],
    ["notice, tag only", frame(3), { kind: "notice", parts: [], text: "" }],
    ["closed, clean end", frame(4, "[]"), { kind: "closed", parts: [], error: null }],
    ["closed with a text part", frame(4, '[{"text":"EOF"}]'), { kind: "closed", parts: [{ text: "EOF" }], error: "EOF" }],
    ["closed, tag only", frame(4), { kind: "closed", parts: [], error: null }],
    ["stats", frame(5, '{"cpu":12.5}'), { kind: "stats", stats: { cpu: 12.5 } }],
    ["stats, tag only", frame(5), { kind: "stats", stats: null }],
    ["tunnels", frame(6, '[{"state":"listening"}]'), { kind: "tunnels", tunnels: [{ state: "listening" }] }],
    ["tunnels, tag only", frame(6), { kind: "tunnels", tunnels: [] }],
    ["secretWanted", frame(8, '{"sessionId":"0f8e","hop":"deploy@web:22"}'), { kind: "secretWanted", sessionId: "0f8e", hop: "deploy@web:22" }],
    ["secretWanted, tag only", frame(8), { kind: "secretWanted", sessionId: "", hop: "" }],
    ["clipboard UTF-8", frame(16, "olá 你好"), { kind: "clipboard", text: "olá 你好" }],
    ["clipboard, empty", frame(16), { kind: "clipboard", text: "" }],
    ["unknown tag ends the session", frame(9, '[{"code":"conn.notFound","params":{}}]'),
      { kind: "closed", parts: [{ code: "conn.notFound", params: {} }], error: "The connection no longer exists" }],
    ["empty message ends the session", new Uint8Array(), { kind: "closed", parts: [], error: null }],
    ["closed with bad JSON", frame(4, "[{"), { kind: "closed", parts: [], error: null }],
  ];
  for (const [name, bytes, want] of rows) await t.test(name, () => assert.deepEqual(decodeFrame(bytes), want));
});

test("byte payloads are views of the message, not copies", () => {
  const message = frame(1, [0, 0, 0, 0, 1, 0, 1, 0], [1, 2, 3, 4]);
  const event = decodeFrame(message);
  assert.equal(event.kind, "frame");
  if (event.kind !== "frame") return;
  assert.equal(event.rgba.buffer, message.buffer);
  assert.equal(event.rgba.byteOffset, 9);
  const out = decodeFrame(frame(0, "x"));
  if (out.kind === "output") assert.equal(out.data.byteOffset, 1);
});

test("a list of byte values and an ArrayBuffer decode alike", () => {
  const want = { kind: "desktopSize", width: 3, height: 4 };
  assert.deepEqual(decodeFrame([2, 3, 0, 4, 0]), want);
  assert.deepEqual(decodeFrame(Uint8Array.from([2, 3, 0, 4, 0]).buffer), want);
});
