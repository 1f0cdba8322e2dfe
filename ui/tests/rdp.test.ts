import assert from "node:assert/strict";
import { test } from "node:test";
import { BackendError } from "../src/core/errors.js";
import type { SessionEvent } from "../src/core/frames.js";
import { setLanguage } from "../src/core/i18n.js";
import { expandRuns } from "../src/core/pixel-runs.js";
import { openSize, pointerPosition, resizeTarget, type RdpInput } from "../src/core/rdp-input.js";
import { SCANCODES, scancodeOf } from "../src/core/rdp-keys.js";
import { RdpSessionTab, RESIZE_DELAY_MS, statsText, type OpenArgs, type RdpSessionDeps } from "../src/core/rdp-session.js";
import type { Connection } from "../src/core/types.js";
import { DEFAULT_SERIAL } from "../src/core/format.js";

const settle = () => new Promise((resolve) => setImmediate(resolve));

const desk = (width = 0, height = 0): Connection => ({
  id: "d1", folderId: null, name: "desk", protocol: "rdp", host: "10.0.0.9", port: 3389, username: "ana", sshAuth: { kind: "password" },
  rdp: { width, height, domain: null }, jumpHostId: null, tunnels: [], serial: { ...DEFAULT_SERIAL },
});

interface RigOptions {
  connection?: Connection;
  secret?: string | null;
  stage?: { width: number; height: number };
  /** Answers of rdp_open in turn: a session id or a rejection value. */
  opens?: Array<string | { reject: unknown }>;
  clipboard?: string | null;
}

/**
 * A tab on fake parts: commands recorded as text lines, each open's event
 * channel kept so a test can play frames into it, display frames and timers
 * run by hand.
 */
function rig(o: RigOptions = {}) {
  const calls: string[] = [];
  const inputs: RdpInput[][] = [];
  const opens: OpenArgs[] = [];
  const channels: Array<{ emit: (e: SessionEvent) => void; acks: number[]; closed: boolean }> = [];
  const answers = [...(o.opens ?? ["s1"])];
  const held: Array<() => void> = [];
  let frames: Array<() => void> = [];
  let timers: Array<{ fn: () => void; at: number; every: number; id: number }> = [];
  let now = 0;
  let nextTimer = 1;
  const ui = { status: "", error: false, accept: false, stats: "", notice: "", focus: 0, size: { width: 0, height: 0 }, drawn: 0 };
  const clip = { text: o.clipboard ?? null as string | null, written: [] as string[] };
  let stage = o.stage ?? { width: 1003, height: 700 };
  let opened = 0;

  const deps: RdpSessionDeps = {
    commands: {
      channel: (handler) => {
        const ch = { emit: handler, acks: [] as number[], closed: false };
        channels.push(ch);
        return { ack: (n) => ch.acks.push(n), close: () => (ch.closed = true) };
      },
      open: (args) => {
        opens.push(args);
        calls.push(`open ${args.width}x${args.height}${args.acceptNewCertificate ? " accept" : ""}`);
        const answer = answers.shift() ?? `s${++opened + 1}`;
        return new Promise<string>((resolve, reject) => {
          const go = () => (typeof answer === "string" ? resolve(answer) : reject(BackendError.from(answer.reject)));
          if (holdOpens) held.push(go);
          else go();
        });
      },
      input: (id, records) => {
        inputs.push(records);
        calls.push(`input ${id} ${records.map((r) => r.type).join(",")}`);
        return Promise.resolve(null);
      },
      resize: (id, w, h) => (calls.push(`resize ${id} ${w}x${h}`), Promise.resolve(null)),
      clipboard: (id, text) => (calls.push(`clipboard ${id} ${text}`), Promise.resolve(null)),
      close: (id) => (calls.push(`close ${id}`), Promise.resolve(null)),
    },
    surface: {
      size: () => ui.size,
      setSize: (size) => (ui.size = { ...size }),
      draw: (_x, _y, w, h, rgba, runs) => {
        if (runs ? !expandRuns(rgba, new Uint32Array(w * h)) : rgba.length !== w * h * 4) return false;
        ui.drawn += 1;
        return true;
      },
      focus: () => (ui.focus += 1),
    },
    toolbar: {
      status: (text, error) => ((ui.status = text), (ui.error = error)),
      accept: (visible) => (ui.accept = visible),
      stats: (text) => (ui.stats = text),
      notice: (text) => (ui.notice = text),
    },
    clock: {
      frame: (fn) => void frames.push(fn),
      later: (fn, ms) => (timers.push({ fn, at: now + ms, every: 0, id: nextTimer }), nextTimer++),
      every: (fn, ms) => (timers.push({ fn, at: now + ms, every: ms, id: nextTimer }), nextTimer++),
      clear: (id) => (timers = timers.filter((x) => x.id !== id)),
    },
    clipboard: {
      read: async () => clip.text,
      write: async (text) => void clip.written.push(text),
    },
    stage: () => stage,
    log: () => {},
  };
  let holdOpens = false;
  const connected = { onConnected: [] as boolean[], stateChanges: 0 };
  const make = () =>
    new RdpSessionTab(o.connection ?? desk(), {
      secret: o.secret === undefined ? "typed" : o.secret,
      remember: true,
      onConnected: (r) => connected.onConnected.push(r),
      onStateChange: () => (connected.stateChanges += 1),
    }, deps);
  return {
    calls, inputs, opens, channels, ui, clip, connected, make,
    holdOpens: () => (holdOpens = true),
    releaseOpens: () => held.splice(0).forEach((go) => go()),
    setStage: (s: { width: number; height: number }) => (stage = s),
    /** Runs the display frames that are due. */
    frame: async () => {
      const due = frames;
      frames = [];
      for (const fn of due) fn();
      await settle();
    },
    advance: (ms: number) => {
      now += ms;
      for (const timer of [...timers].sort((a, b) => a.at - b.at)) {
        if (timer.at > now || !timers.includes(timer)) continue;
        if (timer.every) timer.at += timer.every;
        else timers = timers.filter((x) => x !== timer);
        timer.fn();
      }
    },
    emit: (e: SessionEvent) => channels[channels.length - 1]!.emit(e),
  };
}

/** A tab that has connected and seen its first desktop size. */
async function connected(o: RigOptions = {}) {
  const r = rig(o);
  const tab = r.make();
  await settle();
  r.emit({ kind: "desktopSize", width: 1000, height: 700 });
  return { r, tab };
}

const move = (x: number, y: number): RdpInput => ({ type: "mouseMove", x, y });

test("scan codes: 106 key positions, extended keys above 0xE000, others not sent", () => {
  assert.equal(SCANCODES.size, 106);
  const rows: Array<[string, number | null]> = [
    ["Escape", 1], ["KeyA", 30], ["F10", 68], ["F11", 87], ["IntlRo", 115], ["NumpadComma", 126],
    ["NumpadEnter", 0xe01c], ["ControlRight", 0xe01d], ["Delete", 0xe053], ["ContextMenu", 0xe05d],
    ["Pause", null], ["AudioVolumeUp", null], ["", null],
  ];
  for (const [code, want] of rows) assert.equal(scancodeOf(code), want, code);
});

test("sizes: opening, the stage as a desktop, and what a resize sends", () => {
  assert.deepEqual(openSize({ width: 0, height: 0 }, { width: 1003, height: 700 }), { width: 1000, height: 700 });
  assert.deepEqual(openSize({ width: 0, height: 900 }, { width: 500, height: 400 }), { width: 640, height: 480 });
  assert.deepEqual(openSize({ width: 1280, height: 800 }, { width: 500, height: 400 }), { width: 1280, height: 800 });
  const rows: Array<[string, { width: number; height: number }, { width: number; height: number } | null, unknown]> = [
    ["new size", { width: 1203, height: 650 }, { width: 1000, height: 700 }, { width: 1200, height: 650 }],
    ["same after rounding", { width: 1003, height: 700 }, { width: 1000, height: 700 }, null],
    ["too narrow", { width: 199, height: 700 }, null, null],
    ["too low", { width: 800, height: 150 }, null, null],
    ["exactly the smallest", { width: 200, height: 200 }, null, { width: 200, height: 200 }],
  ];
  for (const [name, stage, last, want] of rows) assert.deepEqual(resizeTarget(stage, last), want, name);
});

test("pointer positions are scaled to the canvas, rounded and kept inside", () => {
  const box = { left: 100, top: 50, width: 500, height: 350 };
  const canvas = { width: 1000, height: 700 };
  const rows: Array<[string, { x: number; y: number }, { x: number; y: number }]> = [
    ["top left", { x: 100, y: 50 }, { x: 0, y: 0 }],
    ["middle, scaled by 2", { x: 350.3, y: 225 }, { x: 501, y: 350 }],
    ["right edge", { x: 600, y: 400 }, { x: 999, y: 699 }],
    ["outside, dragging", { x: -40, y: 900 }, { x: 0, y: 699 }],
  ];
  for (const [name, at, want] of rows) assert.deepEqual(pointerPosition(at, box, canvas), want, name);
});

test("statistics text in the language's number format", () => {
  assert.equal(statsText(3, 1.5 * 1024 * 1024, { width: 1024, height: 768 }, "en-US"), "3 fps · 1.50 MB/s · 1024×768");
  assert.equal(statsText(0, 0, { width: 640, height: 480 }, "pt-BR"), "0 fps · 0,00 MB/s · 640×480");
});

test("connecting: the size of a fitting desktop, the status, and the first desktop size", async () => {
  const r = rig({ stage: { width: 1003, height: 700 } });
  r.make();
  assert.equal(r.ui.status, "Connecting to 10.0.0.9:3389…");
  assert.deepEqual(r.ui.size, { width: 1000, height: 700 });
  await settle();
  assert.deepEqual(r.opens.map((a) => [a.secret, a.remember, a.width, a.height, a.acceptNewCertificate]), [["typed", true, 1000, 700, false]]);
  assert.deepEqual(r.connected, { onConnected: [true], stateChanges: 1 });
  assert.equal(r.ui.status, "Connecting to 10.0.0.9:3389…", "connected once the desktop is announced");
  r.emit({ kind: "desktopSize", width: 1024, height: 768 });
  assert.equal(r.ui.status, "Connected");
  assert.deepEqual(r.ui.size, { width: 1024, height: 768 });
  assert.equal(r.ui.focus, 1);
  r.emit({ kind: "desktopSize", width: 1024, height: 768 });
  assert.equal(r.ui.focus, 1, "only the first size of the attempt takes the focus");
  assert.deepEqual(r.calls, ["open 1000x700"], "no clipboard offer without the user");
});

test("frames are painted, counted per second and acknowledged; malformed ones are not counted", async () => {
  const { r } = await connected();
  const rgba = new Uint8Array(2 * 3 * 4);
  r.emit({ kind: "frame", x: 0, y: 0, width: 2, height: 3, rgba, runs: false });
  r.emit({ kind: "frame", x: 5, y: 5, width: 2, height: 3, rgba, runs: false });
  r.emit({ kind: "frame", x: 5, y: 5, width: 4, height: 4, rgba, runs: false });
  // As runs: 2 × 3 pixels in one run of 8 bytes, acknowledged as its 24 RGBA bytes, and a run one pixel short.
  const six = Uint8Array.from(new Uint8Array(new Uint32Array([0x80000006, 0xff102030]).buffer));
  r.emit({ kind: "frame", x: 0, y: 0, width: 2, height: 3, rgba: six, runs: true });
  r.emit({ kind: "frame", x: 0, y: 0, width: 7, height: 1, rgba: six, runs: true });
  assert.equal(r.ui.drawn, 3);
  assert.deepEqual(r.channels[0]!.acks, [24, 24, 24, 24, 28], "every frame taken is acknowledged");
  r.advance(1000);
  assert.equal(r.ui.stats, "3 fps · 0.00 MB/s · 1000×700");
  r.advance(1000);
  assert.equal(r.ui.stats, "0 fps · 0.00 MB/s · 1000×700", "the counters restart every second");
});

test("input: one send per display frame; moves collapse to the last one", async (t) => {
  const rows: Array<[string, (tab: RdpSessionTab) => void, RdpInput[]]> = [
    ["twenty moves", (tab) => { for (let i = 0; i < 20; i++) tab.pointerMove({ x: i, y: i }); }, [move(19, 19)]],
    ["move, press, move", (tab) => {
      tab.pointerMove({ x: 1, y: 1 });
      tab.pointerButton({ x: 2, y: 2 }, 0, true);
      tab.pointerMove({ x: 3, y: 3 });
    }, [move(2, 2), { type: "mouseButton", button: 0, pressed: true }, move(3, 3)]],
    ["wheel down, then right", (tab) => {
      tab.wheel(0, 53);
      tab.wheel(12, 0);
    }, [{ type: "wheel", vertical: true, units: -120 }, { type: "wheel", vertical: false, units: 120 }]],
    ["ctrl+alt+del", (tab) => tab.ctrlAltDel(), [
      { type: "key", scancode: 29, pressed: true }, { type: "key", scancode: 56, pressed: true }, { type: "key", scancode: 0xe053, pressed: true },
      { type: "key", scancode: 0xe053, pressed: false }, { type: "key", scancode: 56, pressed: false }, { type: "key", scancode: 29, pressed: false },
    ]],
    ["focus lost", (tab) => tab.focusLost(), [{ type: "releaseAll" }]],
  ];
  for (const [name, act, want] of rows) {
    await t.test(name, async () => {
      const { r, tab } = await connected();
      act(tab);
      assert.equal(r.inputs.length, 0, "nothing before the display frame");
      await r.frame();
      assert.deepEqual(r.inputs, [want]);
      await r.frame();
      assert.equal(r.inputs.length, 1, "an empty queue sends nothing");
    });
  }
});

test("keys: table keys are the desktop's, others are left to the page", async () => {
  const { r, tab } = await connected();
  assert.equal(tab.key("KeyA", true, { ctrl: false, shift: false }), true);
  assert.equal(tab.key("ArrowUp", false, { ctrl: false, shift: false }), true);
  assert.equal(tab.key("Pause", true, { ctrl: false, shift: false }), false);
  await r.frame();
  assert.deepEqual(r.inputs, [[{ type: "key", scancode: 30, pressed: true }, { type: "key", scancode: 0xe048, pressed: false }]]);
});

test("clipboard: offered on the user's focus and before a paste key, never twice, never echoed back", async () => {
  const { r, tab } = await connected({ clipboard: "local text" });
  tab.focusGained(false);
  await settle();
  assert.deepEqual(r.calls.filter((c) => c.startsWith("clipboard")), [], "a focus the user did not bring offers nothing");
  tab.focusGained(true);
  await settle();
  tab.focusGained(true);
  await settle();
  assert.deepEqual(r.calls.filter((c) => c.startsWith("clipboard")), ["clipboard s1 local text"]);

  r.emit({ kind: "clipboard", text: "from the server" });
  assert.deepEqual(r.clip.written, ["from the server"]);
  r.emit({ kind: "clipboard", text: "from the server, \u00fc\u{1F600}" });
  assert.deepEqual(r.channels[0]!.acks, [15, 23], "each text is acknowledged in its UTF-8 bytes");
  r.emit({ kind: "clipboard", text: "from the server" });
  r.clip.text = "from the server";
  tab.focusGained(true);
  await settle();
  assert.equal(r.calls.filter((c) => c.startsWith("clipboard")).length, 1, "the server's own text is not sent back");

  // A paste: the new local text reaches the back end before the keys do.
  r.clip.text = "copied elsewhere";
  r.calls.length = 0;
  tab.key("ControlLeft", true, { ctrl: true, shift: false });
  tab.key("KeyV", true, { ctrl: true, shift: false });
  await r.frame();
  await settle();
  assert.deepEqual(r.calls, ["clipboard s1 copied elsewhere", "input s1 key,key"]);
});

test("fit to the tab: debounced, at least 200 px, only changes", async () => {
  const { r, tab } = await connected({ stage: { width: 1003, height: 700 } });
  const resizes = () => r.calls.filter((c) => c.startsWith("resize"));
  r.setStage({ width: 1203, height: 650 });
  tab.stageChanged();
  r.advance(RESIZE_DELAY_MS - 1);
  tab.stageChanged();
  r.advance(RESIZE_DELAY_MS - 1);
  assert.deepEqual(resizes(), [], "each change restarts the delay");
  r.advance(1);
  assert.deepEqual(resizes(), ["resize s1 1200x650"]);
  // The server answers with a size of its own; going back to that size sends nothing.
  r.emit({ kind: "desktopSize", width: 1100, height: 600 });
  r.setStage({ width: 1100, height: 600 });
  tab.stageChanged();
  r.advance(RESIZE_DELAY_MS);
  r.setStage({ width: 190, height: 600 });
  tab.stageChanged();
  r.advance(RESIZE_DELAY_MS);
  assert.deepEqual(resizes(), ["resize s1 1200x650"]);
});

test("a desktop of a fixed size never follows the tab", async () => {
  const { r, tab } = await connected({ connection: desk(1280, 800) });
  assert.equal(r.opens[0]!.width, 1280);
  r.setStage({ width: 700, height: 500 });
  tab.stageChanged();
  r.advance(RESIZE_DELAY_MS);
  assert.deepEqual(r.calls.filter((c) => c.startsWith("resize")), []);
});

test("failed connects: the vault hint without a typed secret, and the offer of a changed certificate", async () => {
  const changed = { parts: [{ code: "rdp.certChanged", params: { target: "10.0.0.9:3389", expected: "aa", got: "bb" } }] };
  const r = rig({ secret: null, opens: [{ reject: changed }, "s2"] });
  const tab = r.make();
  await settle();
  assert.equal(r.ui.error, true);
  assert.match(r.ui.status, /^Connection failed: .+ \(vault password; edit the connection to update it\)$/);
  assert.equal(r.ui.accept, true);
  assert.equal(r.channels[0]!.closed, true);
  tab.pointerMove({ x: 1, y: 1 });
  await r.frame();
  assert.deepEqual(r.inputs, [], "no input while not connected");

  tab.acceptCertificate();
  assert.equal(r.ui.accept, false);
  assert.equal(r.ui.error, false);
  await settle();
  assert.deepEqual(r.calls, ["open 1000x700", "open 1000x700 accept"]);
  assert.equal(tab.sessionId, "s2");

  // The typed secret goes to the accept's reconnect after a changed
  // certificate, and is then dropped; after any other answer it is dropped
  // at once, and nothing can connect again with it.
  const kept = rig({ secret: "pw", opens: [{ reject: changed }, { reject: { parts: [{ code: "rdp.login" }] } }] });
  const again = kept.make();
  await settle();
  again.acceptCertificate();
  await settle();
  again.acceptCertificate();
  await settle();
  assert.deepEqual(kept.opens.map((o) => o.secret), ["pw", "pw"], "the reconnect had it; the refusal dropped it");
  const refused = rig({ secret: "pw", opens: [{ reject: { parts: [{ code: "rdp.login" }] } }] });
  const once = refused.make();
  await settle();
  once.acceptCertificate();
  await settle();
  assert.deepEqual(refused.opens.map((o) => o.secret), ["pw"], "no certificate offer: no reconnect");

  // A typed secret, also an empty one, is what failed: no word of the vault.
  for (const secret of ["pw", ""]) {
    const typed = rig({ secret, opens: [{ reject: { parts: [{ code: "rdp.login" }, { text: "bad" }] } }] });
    typed.make();
    await settle();
    assert.equal(typed.ui.accept, false);
    assert.match(typed.ui.status, /^Connection failed: .+: bad$/, JSON.stringify(secret));
  }
});

test("the end of the session: status texts, no more input, the tab keeps the id to close", async (t) => {
  const rows: Array<[string, SessionEvent, RegExp]> = [
    ["clean", { kind: "closed", parts: [], error: null }, /^Session closed$/],
    ["with a reason", { kind: "closed", parts: [{ code: "rdp.connectionLost" }, { text: "not enough bytes" }], error: "x" }, /^Closed: .+: not enough bytes$/],
  ];
  for (const [name, event, want] of rows) {
    await t.test(name, async () => {
      const { r, tab } = await connected();
      r.emit(event);
      assert.match(r.ui.status, want);
      assert.equal(r.ui.error, true);
      assert.equal(tab.sessionId, null);
      assert.equal(r.connected.stateChanges, 2);
      tab.pointerMove({ x: 1, y: 1 });
      await r.frame();
      assert.deepEqual(r.inputs, []);
      tab.dispose();
      assert.deepEqual(r.calls, ["open 1000x700", "close s1"]);
    });
  }
});

test("closing the tab while connecting closes the session once it is there", async () => {
  const r = rig();
  r.holdOpens();
  const tab = r.make();
  tab.dispose();
  assert.deepEqual(r.calls, ["open 1000x700"]);
  r.releaseOpens();
  await settle();
  assert.deepEqual(r.calls, ["open 1000x700", "close s1"]);
  assert.deepEqual(r.connected.onConnected, [], "a closed tab does not report a connection");
});

test("notices and the status follow the language", async () => {
  const { r, tab } = await connected();
  r.emit({ kind: "notice", parts: [{ code: "rdp.certTrusted", params: { target: "t", fingerprint: "f" } }], text: "trusted" });
  assert.equal(r.ui.notice, "trusted");
  setLanguage("es");
  try {
    tab.renderTexts();
    assert.equal(r.ui.status, "Conectado");
    assert.notEqual(r.ui.notice, "trusted", "the notice is translated again");
    r.emit({ kind: "closed", parts: [], error: null });
    assert.equal(r.ui.status, "Sesión cerrada");
  } finally {
    setLanguage("en");
  }
});
