// Several SSH tabs in one window against a real OpenSSH server on loopback:
// tabs in the background do no periodic work while their host monitors
// sample (no timer, no animation frame, no change to their part of the
// page) and a tab brought forward draws what came meanwhile; the visible
// tab's keys echo at once while the tabs behind it print; the screen itself
// (not the page's idea of it) shows each change of the visible tab and each
// switch, with the window composited from what changed alone.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startSshd } from "../../../tests/webdriver/sshd.mjs";
import { watchScreen } from "../../../tests/webdriver/xscreen.mjs";
import { buildDir, clickInTree, dataFolder, start, until } from "./app.mjs";

const NAMES = ["alpha", "beta", "gamma"];
// Opened last, and ended in the background while the others are watched:
// a session that ends notifies every tab.
const LAST = "delta";
const SLOW = 30000;
const VIEWS = "[...document.querySelectorAll('.view')]";
// Each tab's view is marked with its name once it has opened.
const viewOf = (name) => `document.querySelector('.view[data-test-tab=${JSON.stringify(name)}]')`;
const termOf = (name) => `${viewOf(name)}.querySelector('.terminal-host').qarnTerminal`;

describe("many SSH tabs", () => {
  let sshd;
  let app;
  let screen;
  const js = (body, ...args) => app.js(body, ...args);
  const showTab = async (name) => {
    await js("[...document.querySelectorAll('#tabs .tab')].find((t) => t.querySelector('.tab-name').textContent === arguments[0]).click()", name);
    await until(`the tab ${name}`, () => js(`return !${viewOf(name)}.hidden`));
  };

  before(async () => {
    sshd = await startSshd(buildDir);
    const connections = [...NAMES, LAST].map((name, i) => ({
      id: `8${i}111111-1111-4111-8111-111111111111`, folderId: null, name, protocol: "ssh", host: "127.0.0.1", port: sshd.port, username: sshd.user, sshAuth: { kind: "password" },
    }));
    app = await start({ XDG_DATA_HOME: dataFolder({ folders: [], connections }) });
    for (const { id, name } of connections) {
      await clickInTree(app, `#tree .node[data-id="${id}"]`);
      await app.wd.click(await app.wd.find("#btn-connect"));
      await until("the secret prompt", () => js("return document.getElementById('secret-dialog').open"));
      await app.wd.sendKeys(await app.wd.find("#secret-input"), `${sshd.password}\uE007`);
      await until(`the prompt in ${name}`, () => js(`const v = ${VIEWS}.at(-1)?.querySelector('.terminal-host')?.qarnTerminal;
        return !!v && v.bufferLines().some((row) => /\\$\\s*$/.test(row))`), SLOW);
      await js(`${VIEWS}.at(-1).dataset.testTab = arguments[0]; return true`, name);
    }
  });
  after(async () => {
    await screen?.stop();
    await app?.win.close();
    await sshd?.stop();
  });

  test("tabs in the background schedule nothing and change nothing while their monitors sample and another session ends; one brought forward draws them", async () => {
    await showTab("alpha");
    const points = (name) => js(`return (${viewOf(name)}.querySelector('.spark-line').getAttribute('points') ?? '').split(' ').filter(Boolean).length`);
    const betaBefore = await points("beta");
    // One script watches the page until every monitor sampled twice (each samples every 2 s), then ends
    // the last tab's session (which notifies every tab) and watches until the next sample after it.
    // It waits on the samples themselves, so the driver's own polling schedules nothing meanwhile; the
    // ended session draws in its own view, so that view is not watched, and timers and frames are
    // counted before it ends only.
    const { value: quiet, error } = await app.wd.evaluate(`
      const lastView = ${viewOf(LAST)};
      const hidden = ${VIEWS}.filter((v) => v.hidden && v !== lastView);
      const scheduled = [];
      const changed = [];
      const names = ["setTimeout", "setInterval", "requestAnimationFrame"];
      const originals = names.map((name) => window[name]);
      names.forEach((name, i) => {
        window[name] = function (...args) {
          scheduled.push(name + " " + (new Error().stack ?? "").split("\\n").slice(1, 3).join(" < "));
          return originals[i].apply(this, args);
        };
      });
      const restore = () => names.forEach((name, i) => (window[name] = originals[i]));
      const observer = new MutationObserver((list) => { for (const m of list) changed.push(m.type + " " + (m.target.className?.baseVal ?? m.target.className ?? m.target.nodeName)); });
      for (const v of hidden) observer.observe(v, { subtree: true, attributes: true, childList: true, characterData: true });
      const dispatch = window.__qarnChannelDispatch;
      const last = ${termOf(LAST)};
      const ended = () => last.bufferLines().some((row) => row.includes("session closed"));
      let samples = 0;
      let ending = false;
      try {
        await new Promise((resolve) => {
          window.__qarnChannelDispatch = (id, data) => {
            const answer = dispatch(id, data);
            if (data?.[0] !== 5) return answer;
            if (!ending && ++samples >= 2 * a[0]) {
              ending = true;
              restore();
              queueMicrotask(() => last.term.input("exit\\r", true));
            } else if (ending && ended()) resolve();
            return answer;
          };
        });
      } finally {
        restore();
        observer.disconnect();
        window.__qarnChannelDispatch = dispatch;
      }
      return { hidden: hidden.length, scheduled, changed };`, NAMES.length + 1);
    assert.equal(error, undefined, error);
    assert.equal(quiet.hidden, NAMES.length - 1);
    assert.deepEqual(quiet.changed, [], "nothing changed in the background tabs");
    assert.deepEqual(quiet.scheduled, [], "no timer and no frame was asked for");
    await showTab("beta");
    await until("beta's bar to draw the samples it got in the background", async () => (await points("beta")) > betaBefore);
    assert.match(await js(`return ${viewOf("beta")}.querySelector('[data-kind=cpu] .mon-text').textContent`), /^\d+%$/);
  });

  test("the visible tab's keys echo at once while the tabs behind it print as fast as they can", async () => {
    await showTab("alpha");
    const printers = ["beta", "gamma"];
    // Digits only: a typed letter's echo is told from them.
    for (const name of printers) await js(`${termOf(name)}.term.input("yes 0123456789\\r", true); return true`);
    const printed = (name) => js(`return ${termOf(name)}.bufferLines().filter((row) => row === '0123456789').length`);
    for (const name of printers) await until(`${name} to print`, async () => (await printed(name)) > 1000, SLOW);
    const result = await app.wd.evaluate(`
      const view = ${termOf("alpha")};
      const original = view.output.bind(view);
      let waiting = null;
      view.output = (bytes, written) => {
        original(bytes, written);
        if (waiting && bytes.includes(waiting.code)) {
          const w = waiting;
          waiting = null;
          view.flushed(() => w.done(performance.now()));
        }
      };
      const times = [];
      try {
        for (let i = 0; i < 30; i++) {
          const letter = String.fromCharCode(97 + (i % 26));
          times.push(await new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error("no echo of " + letter + " within 10 s")), 10000);
            const from = performance.now();
            waiting = { code: letter.charCodeAt(0), done: (at) => { clearTimeout(timer); resolve(at - from); } };
            view.term.input(letter, true);
          }));
          await new Promise((r) => setTimeout(r, 30));
        }
      } finally {
        view.output = original;
        view.term.input("\\x15", true);
      }
      return times;`);
    for (const name of printers) await js(`${termOf(name)}.term.input("\\x03", true); return true`);
    assert.equal(result.error, undefined, result.error);
    const times = result.value.sort((a, b) => a - b);
    console.log(`echo while ${printers.length} tabs print: median ${times[15].toFixed(0)} ms, slowest ${times.at(-1).toFixed(0)} ms`);
    // A write of a flood in a background tab parsed in one go held the echo for a fifth of a second or more (median 400 ms, slowest 1.7 s).
    assert.ok(times[15] < 150, `keys echo at once (median ${times[15].toFixed(0)} ms)`);
    assert.ok(times.at(-1) < 1000, `every key echoed within a second (slowest ${times.at(-1).toFixed(0)} ms)`);
  });

  test("the screen shows each change of the visible tab and each switch, and keeps nothing of what went", async () => {
    screen = await watchScreen(buildDir, app.win.display);
    // Blocks of a colour nothing else on the page has, three rows of 40 cells (thousands of pixels).
    const MAGENTA = 0xd228a0, GREEN = 0x28c85a;
    const block = (r, g, b) => `clear; for i in 1 2 3; do printf '\\033[48;2;${r};${g};${b}m%40s\\033[0m\\n' ''; done\r`;
    const type = (name, text) => js(`${termOf(name)}.term.input(arguments[0], true); return true`, text);
    const seen = async () => ({ magenta: await screen.count(MAGENTA, 8), green: await screen.count(GREEN, 8) });
    const shows = (want) => until(`the screen to show ${JSON.stringify(want)}`, async () => {
      const now = await seen();
      return Object.entries(want).every(([colour, on]) => (on ? now[colour] > 5000 : now[colour] === 0)) ? now : null;
    });
    await showTab("alpha");
    await type("alpha", block(210, 40, 160));
    await shows({ magenta: true, green: false });
    await showTab("beta");
    await shows({ magenta: false });
    await type("beta", block(40, 200, 90));
    await shows({ magenta: false, green: true });
    await showTab("alpha");
    await shows({ magenta: true, green: false });
    await type("alpha", "clear\r");
    await shows({ magenta: false, green: false });
    await type("beta", "clear\r");
  });
});
