import assert from "node:assert/strict";
import { test } from "node:test";
import { readNumberPref, readPref, removePref, useStore, writePref, type KeyValueStore } from "../src/core/prefs.js";

function memory(): KeyValueStore & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

const failing: KeyValueStore = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
  removeItem: () => {
    throw new Error("SecurityError");
  },
};

test("preferences round trip", () => {
  const store = memory();
  useStore(() => store);
  writePref("qarn.lang", "pt");
  assert.equal(readPref("qarn.lang"), "pt");
  removePref("qarn.lang");
  assert.equal(readPref("qarn.lang"), null);
});

test("an unavailable storage behaves as empty", async (t) => {
  const sources: Array<[string, () => KeyValueStore | null | undefined]> = [
    ["every call throws", () => failing],
    ["no storage at all", () => undefined],
    ["getting the storage throws", () => {
      throw new Error("SecurityError");
    }],
  ];
  for (const [name, source] of sources) {
    await t.test(name, () => {
      useStore(source);
      assert.doesNotThrow(() => writePref("qarn.sidebar.width", "300"));
      assert.doesNotThrow(() => removePref("qarn.sidebar.width"));
      assert.equal(readPref("qarn.sidebar.width"), null);
      assert.equal(readNumberPref("qarn.sidebar.width"), null);
    });
  }
});

test("stored numbers", async (t) => {
  const store = memory();
  useStore(() => store);
  const rows: Array<[string, number | null]> = [["300", 300], ["312.75", 312.75], ["0", null], ["wide", null], ["", null], ["Infinity", null]];
  for (const [text, want] of rows) {
    await t.test(JSON.stringify(text), () => {
      store.data.set("n", text);
      assert.equal(readNumberPref("n"), want);
    });
  }
});
