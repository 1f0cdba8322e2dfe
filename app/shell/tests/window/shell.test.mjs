// The shell in its real window: invoke, channels, events, the page's
// security policy, the navigation lock and the native-dialog builtins.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createHash } from "node:crypto";
import { until } from "../../../../tests/webdriver/harness.mjs";
import { buildDir, inPage, openHost, pageReady, tempDir } from "./common.mjs";

const placeholder = new URL("../../placeholder/", import.meta.url);
const basePolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420";

const dialogs = join(tempDir("qarn-dialogs-"), "answers");
writeFileSync(dialogs, "");

// A desktop whose default handler for folders records what it was given.
const desktop = tempDir("qarn-desktop-");
const opened = join(desktop, "opened");
mkdirSync(join(desktop, "applications"));
writeFileSync(join(desktop, "opener.sh"), `#!/bin/sh\necho "$1" > "${opened}"\n`, { mode: 0o755 });
writeFileSync(join(desktop, "applications/qarn-opener.desktop"),
  `[Desktop Entry]\nType=Application\nName=Opener\nExec=${join(desktop, "opener.sh")} %u\nMimeType=inode/directory;\n`);
writeFileSync(join(desktop, "applications/mimeapps.list"), "[Default Applications]\ninode/directory=qarn-opener.desktop\n");
let win;
let wd;

before(async () => {
  win = await openHost({ QARN_TEST_DIALOGS: dialogs, XDG_DATA_HOME: desktop });
  wd = win.wd;
});
after(async () => {
  await win?.close();
});

describe("start", () => {
  test("the window is main, titled Qarnview, 1280 x 800, after the set-up hook", async () => {
    assert.equal(await wd.title(), "Qarnview");
    assert.equal(await wd.url(), "qarn://app/index.html");
    const rect = await wd.windowRect();
    assert.deepEqual([rect.width, rect.height], [1280, 800]);
    assert.equal(await inPage(wd, "return await qarn.invoke('setup_ran')"), true);
  });

  test("screenshot of the window", async () => {
    const png = await wd.screenshot(join(buildDir, "window-shell.png"));
    assert.equal(png.subarray(1, 4).toString(), "PNG");
  });

  test("the window keeps its minimum size of 800 x 500", async () => {
    await wd.setWindowRect({ width: 300, height: 200 });
    const rect = await wd.windowRect();
    await wd.setWindowRect({ width: 1280, height: 800 });
    assert.deepEqual([rect.width, rect.height], [800, 500]);
  });
});

describe("assets", () => {
  test("the page carries the policy with the hash of its inline script", async () => {
    const html = readFileSync(new URL("index.html", placeholder), "utf8");
    const script = html.match(/<script>([\s\S]*?)<\/script>/)[1];
    const hash = createHash("sha256").update(script).digest("base64");
    const policy = await inPage(wd, "return (await fetch('qarn://app/index.html')).headers.get('content-security-policy')");
    assert.equal(policy, `${basePolicy}; script-src 'self' 'sha256-${hash}'`);
  });

  const files = [
    ["index.html", "text/html; charset=utf-8"],
    ["app.js", "text/javascript; charset=utf-8"],
    ["app.css", "text/css; charset=utf-8"],
  ];
  for (const [path, type] of files) {
    test(`${path} is served whole as ${type.split(";")[0]}`, async () => {
      const got = await inPage(wd, `const r = await fetch("qarn://app/" + arguments[0]);
        return [r.status, r.headers.get("content-type"), await r.text()];`, path);
      assert.deepEqual(got, [200, type, readFileSync(new URL(path, placeholder), "utf8")]);
    });
  }

  test("a path outside the embedded files is not found", async () => {
    const got = await inPage(wd, `try { const r = await fetch("qarn://app/../../etc/passwd"); return r.status; }
      catch (e) { return "failed"; }`);
    assert.equal(got, "failed");
  });
});

describe("invoke", () => {
  test("many pipelined calls reach the back end in page order", async () => {
    const answers = await inPage(wd, `
      const calls = [];
      for (let i = 0; i < 500; i++) calls.push(qarn.invoke("seq", { i }));
      return await Promise.all(calls);`);
    const first = answers[0].n;
    answers.forEach((a, i) => assert.deepEqual(a, { n: first + i, i }));
  });

  test("the back end gets the raw argument text", async () => {
    const text = '{ "a" : 1, "a": "\\u00e9" }';
    const raw = await inPage(wd, `return await window.webkit.messageHandlers.qarn.postMessage("raw\\n" + arguments[0]);`, text);
    assert.equal(raw, "1" + JSON.stringify(text));
  });

  const rejections = [
    ["a command error keeps its parts", "fail", {}, { parts: [{ text: "failed on purpose" }] }],
    ["an unknown name is a plain text", "no_such_command", {}, "command no_such_command not found"],
    ["a refused builtin argument is a plain text", "shell:clipboard.writeText", { text: 5 },
      "invalid args for command shell:clipboard.writeText: invalid type: integer `5`, expected a string"],
    ["an unknown builtin is a plain text", "shell:nothing", {}, "command shell:nothing not found"],
    ["a call the back end drops is rejected", "drop", {}, "the command was dropped without an answer"],
  ];
  for (const [name, cmd, args, expected] of rejections) {
    test(name, async () => {
      const got = await inPage(wd, `try { await qarn.invoke(arguments[0], arguments[1]); return "resolved"; }
        catch (e) { return e; }`, cmd, args);
      assert.deepEqual(got, expected);
    });
  }

  test("a reply from another thread resolves the promise", async () => {
    assert.deepEqual(await inPage(wd, "return await qarn.invoke('later', { ms: 30, x: 'y' })"), { ms: 30, x: "y" });
  });

  const builtins = [
    ["app version", "shell:app.version", {}, (v) => assert.equal(v, "0.2.2")],
    ["download folder", "shell:path.download", {}, (v) => assert.match(v, /^\//)],
  ];
  for (const [name, cmd, args, check] of builtins) {
    test(name, async () => check(await inPage(wd, "return await qarn.invoke(arguments[0], arguments[1])", cmd, args)));
  }

  test("clipboard text written is read back", async () => {
    const text = "qarn clipboard ✓ " + Date.now();
    const got = await inPage(wd, `await qarn.invoke("shell:clipboard.writeText", { text: arguments[0] });
      return await qarn.invoke("shell:clipboard.readText");`, text);
    assert.equal(got, text);
  });
});

describe("folder opener", () => {
  test("a folder goes to the desktop's default handler", async () => {
    const dir = tempDir("qarn-open me-");
    assert.equal(await inPage(wd, "return await qarn.invoke('open_folder', { dir: arguments[0] })", dir), null);
    await until("the handler", () => existsSync(opened));
    await until("the handler's output", () => readFileSync(opened, "utf8").endsWith("\n"));
    // GIO hands a local folder to a %u handler as its path.
    assert.equal(readFileSync(opened, "utf8").trim(), dir);
  });
});

describe("channels", () => {
  test("a 4 MiB binary message arrives intact", async () => {
    const size = 4 * 1024 * 1024;
    const got = await inPage(wd, `
      const size = arguments[0];
      let message;
      const arrived = new Promise((resolve) => { message = qarn.channel(resolve); });
      const sent = await qarn.invoke("shell:test.channelBlast", { channel: message, count: 1, size });
      const bytes = await arrived;
      let bad = -1;
      for (let i = 0; i < bytes.length; i++) if (bytes[i] !== (i & 0xff)) { bad = i; break; }
      return { sent, isBytes: bytes instanceof Uint8Array, length: bytes.length, bad };`, size);
    assert.deepEqual(got, { sent: 1, isBytes: true, length: size, bad: -1 });
  });

  test("messages keep their order", async () => {
    const firsts = await inPage(wd, `
      const got = [];
      let done;
      const all = new Promise((r) => (done = r));
      const ch = qarn.channel((b) => { got.push(b.length ? b[0] : -1); if (got.length === 40) done(); });
      await qarn.invoke("shell:test.channelBlast", { channel: ch, count: 40, size: 3 });
      await all;
      return got;`);
    assert.deepEqual(firsts, Array.from({ length: 40 }, (_, k) => (k * 7) & 0xff));
  });

  test("a JSON message arrives as a value", async () => {
    const got = await inPage(wd, `
      let message;
      const arrived = new Promise((resolve) => { message = qarn.channel(resolve); });
      const sent = await qarn.invoke("json_to", { onEvent: message, value: { a: [1, "é"] } });
      return { sent, value: await arrived };`);
    assert.deepEqual(got, { sent: true, value: { a: [1, "é"] } });
  });

  test("a text that is no channel of the page resolves to none", async () => {
    assert.equal(await inPage(wd, "return await qarn.invoke('hold', { onEvent: 'not a channel' })"), false);
  });

  test("acknowledgements reach the channel's receiver in order of sending, on the GUI thread", async () => {
    const got = await inPage(wd, `
      const ch = qarn.channel(() => {});
      const answers = [await qarn.invoke("hold", { onEvent: ch }), await qarn.invoke("watch_acks")];
      for (const bytes of [131072, 5, 0]) answers.push(await qarn.invoke("shell:channel.ack", { channel: ch, bytes }));
      // the page's window goes along when it names one
      answers.push(await qarn.invoke("shell:channel.ack", { channel: ch, bytes: 3, window: 4194304 }));
      // a channel nobody watches, and a text that is no channel, take it without effect
      const other = qarn.channel(() => {});
      answers.push(await qarn.invoke("shell:channel.ack", { channel: other, bytes: 7 }));
      answers.push(await qarn.invoke("shell:channel.ack", { channel: "no channel", bytes: 7 }));
      return { answers, acked: await qarn.invoke("acked") };`);
    assert.deepEqual(got, { answers: [true, true, null, null, null, null, null, null], acked: { bytes: 131080, calls: 4, windows: 4194304, gui: true } });
  });

  const badAcks = [
    ["a negative count", true, -1, "invalid args for command shell:channel.ack: invalid value: integer `-1`, expected u64"],
    ["a fraction", true, 1.5, "invalid args for command shell:channel.ack: invalid type: floating point `1.5`, expected u64"],
    ["no channel", false, 1, "invalid args for command shell:channel.ack: missing field `channel`"],
    ["a negative window", true, { bytes: 1, window: -1 }, "invalid args for command shell:channel.ack: invalid value: integer `-1`, expected u64"],
  ];
  for (const [name, withChannel, bytes, expected] of badAcks) {
    test(`an acknowledgement with ${name} is refused`, async () => {
      const got = await inPage(wd, `
        const fields = typeof arguments[1] === "object" ? arguments[1] : { bytes: arguments[1] };
        const args = arguments[0] ? { channel: qarn.channel(() => {}), ...fields } : fields;
        try { await qarn.invoke("shell:channel.ack", args); return "resolved"; } catch (e) { return e; }`,
      withChannel, bytes);
      assert.equal(got, expected);
    });
  }

  test("a send fails once the page has reloaded", async () => {
    const before = await inPage(wd, `
      const ch = qarn.channel(() => {});
      return [await qarn.invoke("hold", { onEvent: ch }), await qarn.invoke("send_held")];`);
    assert.deepEqual(before, [true, true]);
    await wd.refresh();
    await pageReady(wd);
    assert.equal(await inPage(wd, "return await qarn.invoke('send_held')"), false);
  });

  test("a channel's close reaches its receiver once, on the GUI thread; a receiver registered after it runs at once", async () => {
    const got = await inPage(wd, `
      const ch = qarn.channel(() => {});
      const answers = [await qarn.invoke("hold", { onEvent: ch }), await qarn.invoke("watch_close")];
      answers.push(await qarn.invoke("shell:channel.close", { channel: ch }));
      answers.push(await qarn.invoke("shell:channel.close", { channel: ch }));
      answers.push(await qarn.invoke("shell:channel.close", { channel: "no channel" }));
      const once = await qarn.invoke("closes");
      answers.push(await qarn.invoke("watch_close"));
      return { answers, once, late: await qarn.invoke("closes") };`);
    assert.deepEqual(got, {
      answers: [true, true, null, null, null, true],
      once: { calls: 1, gui: true },
      late: { calls: 2, gui: true },
    });
  });

  test("after a reload the old page's receiver gets no acknowledgements", async () => {
    const id = await inPage(wd, `
      const ch = qarn.channel(() => {});
      await qarn.invoke("hold", { onEvent: ch });
      await qarn.invoke("watch_acks");
      return ch.id;`);
    const before = await inPage(wd, "return await qarn.invoke('acked')");
    await wd.refresh();
    await pageReady(wd);
    // The new page's channel of the same number is another channel.
    const after = await inPage(wd, `
      await qarn.invoke("shell:channel.ack", { channel: "__qarn_channel__:" + arguments[0], bytes: 99 });
      return await qarn.invoke("acked");`, id);
    assert.deepEqual(after, before);
  });
});

describe("events", () => {
  test("an event reaches its listener with its payload", async () => {
    const got = await inPage(wd, `
      const arrived = new Promise((resolve) => { const stop = qarn.listen("ping", (e) => { stop(); resolve(e); }); });
      await qarn.invoke("emit", { name: "ping", payload: { n: 1, s: "ü" } });
      return await arrived;`);
    assert.deepEqual(got, { event: "ping", payload: { n: 1, s: "ü" } });
  });

  test("an event without listener is dropped", async () => {
    const got = await inPage(wd, `
      await qarn.invoke("emit", { name: "nobody", payload: 1 });
      return await qarn.invoke("echo", { still: "alive" });`);
    assert.deepEqual(got, { still: "alive" });
  });
});

describe("page security", () => {
  test("the hashed inline splash script ran", async () => {
    assert.equal(await wd.execute("return window.__qarnSplash"), "ran");
  });

  test("an inline script without the hash is blocked", async () => {
    const got = await inPage(wd, `
      const violated = new Promise((r) => document.addEventListener("securitypolicyviolation", (e) => r(e.violatedDirective), { once: true }));
      const s = document.createElement("script");
      s.textContent = "window.__injected = true";
      document.body.appendChild(s);
      return { directive: (await violated).replace("script-src-elem", "script-src"), ran: window.__injected === true };`);
    assert.deepEqual(got, { directive: "script-src", ran: false });
  });

  const offOrigin = [
    ["a web address", "http://127.0.0.1:8123/"],
    ["a local file", "file:///etc/hostname"],
    ["about:blank", "about:blank"],
  ];
  for (const [name, url] of offOrigin) {
    test(`navigation to ${name} is refused`, async () => {
      await wd.execute("window.__stay = 1; location.href = arguments[0];", url);
      // A refused navigation leaves nothing to wait for; give it the time a load would take.
      await new Promise((r) => setTimeout(r, 300));
      await pageReady(wd);
      assert.equal(await wd.execute("return window.__stay"), 1);
      assert.equal(await wd.url(), "qarn://app/index.html");
    });
  }

  test("the page opens no windows", async () => {
    assert.equal(await wd.execute("return window.open('qarn://app/index.html') === null"), true);
  });
});

describe("dialogs", () => {
  test("the scripted responder answers ask, open and save", async () => {
    writeFileSync(dialogs, ['true', '"/tmp/one.txt"', '["/tmp/a", "/tmp/b"]', "null", ""].join("\n"));
    const got = await inPage(wd, `return [
      await qarn.invoke("shell:dialog.ask", { title: "Delete?", message: "Really", okLabel: "Delete" }),
      await qarn.invoke("shell:dialog.open", { title: "Key", filters: [{ name: "Keys", extensions: ["pem", "ppk"] }] }),
      await qarn.invoke("shell:dialog.open", { multiple: true }),
      await qarn.invoke("shell:dialog.save", { defaultPath: "/tmp/backup.qnvault" }),
      await qarn.invoke("shell:dialog.ask", { title: "Again?", message: "No answer left" }),
      await qarn.invoke("shell:dialog.message", { title: "Hi", message: "there", kind: "warning" }),
    ];`);
    assert.deepEqual(got, [true, "/tmp/one.txt", ["/tmp/a", "/tmp/b"], null, false, null]);
    const log = readFileSync(dialogs + ".log", "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(log.map((l) => l.dialog), ["ask", "open", "open", "save", "ask", "message"]);
    assert.deepEqual(log[1].args.filters, [{ name: "Keys", extensions: ["pem", "ppk"] }]);
  });

  test("a message with an unknown kind is refused", async () => {
    const got = await inPage(wd, `try { await qarn.invoke("shell:dialog.message", { message: "x", kind: "loud" }); }
      catch (e) { return e; }`);
    assert.match(got, /unknown variant `loud`/);
  });
});
