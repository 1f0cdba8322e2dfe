// The assistant's stored chats in the real window: the history list of 500
// chats, and opening a chat of 10 entries and one of 1,000, alternating.
// Each time runs from the click to the first frame painted after the list
// or the chat's newest entry shows. Aim: the 1,000-entry chat opens within
// 2x the 10-entry one.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { openWindow, pageShown } from "../../tests/webdriver/harness.mjs";

const CHATS = 500;
const SIZES = [10, 1000];
const ROUNDS = Number(process.env.QARN_BENCH_ROUNDS ?? 5);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const chatId = (n) => `52300000-0000-4000-8000-${String(n).padStart(12, "0")}`;

// Entry i of a chat: a question, a Markdown answer of a few blocks, or (every seventh) a tool card with output.
function entry(i) {
  const n = String(i).padStart(4, "0");
  if (i % 7 === 6) return { kind: "tool", id: `call-${n}`, tool: "run_command", summary: `df -h (${n})`, status: "done", output: "Filesystem Size Used\n/dev/sda1 40G 12G\n".repeat(4), source: "copilot" };
  if (i % 2 === 0) return { kind: "user", text: `question ${n}: how much disk is free on this server?` };
  return { kind: "assistant", text: `answer ${n}: the **root** file system has \`28G\` free.\n\n- /home: 80 %\n- /var: 12 %\n\n\`\`\`sh\ndf -h /\n\`\`\`\n\nAnything else?` };
}

// A data folder whose store holds CHATS chats: the first two of SIZES entries, the others of 4.
function dataHome() {
  const home = mkdtempSync(join(tmpdir(), "qarn-scale-chat-"));
  const dir = join(home, "com.qarnvale.app", "copilot-chats");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const now = Math.floor(Date.now() / 1000);
  for (let n = 0; n < CHATS; n++) {
    const count = SIZES[n] ?? 4;
    const items = Array.from({ length: count }, (_, i) => entry(i));
    const chat = { id: chatId(n), title: `chat ${n} of ${count}`, created: now - 600 * n, updated: now - 600 * n, connection: n % 3 ? "web" : null, items };
    writeFileSync(join(dir, `${chat.id}.json`), JSON.stringify(chat), { mode: 0o600 });
  }
  return home;
}

// Page side: clicks `css` (the n-th match), then answers the time to the
// first frame after the history shows the newest chat's row, drawn anew
// (`text` null),
// or after the log shows the chat whose newest entry holds `text`.
const TIMED = `
  const [css, index, text, done] = arguments;
  const row = () => document.querySelector('#cp-history-list .cp-history-row');
  const before = row(); // the rows of the last time the history was open: drawn again once loaded
  const ready = text === null
    ? () => row() !== before && row()?.querySelector('.cp-history-name').textContent === 'chat 0 of ${SIZES[0]}'
    : () => document.getElementById('cp-history').hidden && (document.querySelector('#cp-messages > :last-child')?.textContent ?? '').includes(text);
  const started = performance.now();
  document.querySelectorAll(css)[index].click();
  const look = () => (ready() ? requestAnimationFrame(() => done(performance.now() - started)) : requestAnimationFrame(look));
  requestAnimationFrame(look);`;

export async function run({ buildDir, log }) {
  const home = dataHome();
  const win = await openWindow({
    binary: join(buildDir, "app/qarn-app-testing"), args: ["--automation"],
    env: { XDG_DATA_HOME: home, DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qarn-bench-bus" },
  });
  const rows = [];
  try {
    const js = (body, ...args) => win.wd.execute(body, ...args);
    await win.wd.setTimeouts({ script: 300000 });
    await pageShown(win, { ready: "!!document.getElementById('btn-copilot')", timeoutMs: 60000 });
    await js("document.getElementById('btn-copilot').click()");
    const history = [];
    const opened = new Map(SIZES.map((n) => [n, []]));
    for (let r = 0; r < ROUNDS; r++) {
      for (const [index, n] of SIZES.entries()) {
        history.push(await win.wd.executeAsync(TIMED, "#cp-history-btn", 0, null));
        // The chat's newest entry (its last answer or card) is on screen.
        opened.get(n).push(await win.wd.executeAsync(TIMED, "#cp-history-list .cp-history-row", index, `answer ${String(n - 1).padStart(4, "0")}`));
      }
      log(`chat: round ${r + 1}: history ${history.at(-1).toFixed(0)} ms, ${SIZES.map((n) => `${n} entries ${opened.get(n).at(-1).toFixed(0)} ms`).join(", ")} (load ${loadavg()[0].toFixed(1)})`);
    }
    const drawn = await js("return document.querySelectorAll('#cp-messages > *').length");
    rows.push({ label: `history list of ${CHATS} chats shown`, value: median(history), unit: "ms" });
    const small = median(opened.get(SIZES[0]));
    rows.push({ label: `chat of ${SIZES[0]} entries opened`, value: small, unit: "ms" });
    const large = median(opened.get(SIZES[1]));
    rows.push({ label: `chat of ${SIZES[1]} entries opened`, value: large, unit: "ms", ratio: large / small, aim: "<= 2.0", met: large / small <= 2 });
    rows.push({ label: `entries drawn of the ${SIZES[1]}-entry chat at open`, value: drawn, unit: "entries" });
  } finally {
    await win.close();
    rmSync(home, { recursive: true, force: true });
  }
  return rows;
}
