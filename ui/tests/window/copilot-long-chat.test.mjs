// A long stored chat in the real window: the history lists many chats, a
// chat of a thousand entries opens showing its newest ones, and older ones
// appear, in order and without moving what is seen, as the user scrolls up.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { dataFolder, dialogScript, start, until } from "./app.mjs";

const KEY = { end: "\uE010", home: "\uE011" };
const ENTRIES = 1000;
const CHATS = 60;
const chatId = (n) => `52200000-0000-4000-8000-${String(n).padStart(12, "0")}`;

// Entry i: a question, its answer in Markdown, or (every seventh) a tool card.
function entry(i) {
  const n = String(i).padStart(4, "0");
  if (i % 7 === 6) return { kind: "tool", id: `call-${n}`, tool: "run_command", summary: `step ${n}`, status: "done", output: `out ${n}`, source: "copilot" };
  if (i % 2 === 0) return { kind: "user", text: `question ${n}` };
  return { kind: "assistant", text: `answer ${n} with **bold** and \`code\`\n\n- one\n- two\n\n\`\`\`sh\necho ${n}\n\`\`\`` };
}
// What the log shows of an entry: its card's summary, or its text's first line.
const label = (e) => (e.kind === "tool" ? e.summary : e.text.split(" with ")[0]);

describe("a long chat", () => {
  let app;
  const items = Array.from({ length: ENTRIES }, (_, i) => entry(i));

  before(async () => {
    const data = dataFolder(null);
    const dir = join(data, "com.qarnvale.app", "copilot-chats");
    mkdirSync(dir, { mode: 0o700 });
    const now = Math.floor(Date.now() / 1000);
    for (let n = 0; n < CHATS; n++) {
      const chat = { id: chatId(n), title: n === 0 ? "the long one" : `chat ${n}`, created: now - 86_400 * n, updated: now - 3_600 * n, connection: null, items: n === 0 ? items : [entry(0), entry(1)] };
      writeFileSync(join(dir, `${chat.id}.json`), JSON.stringify(chat), { mode: 0o600 });
    }
    app = await start({ XDG_DATA_HOME: data, QARN_TEST_DIALOGS: dialogScript().file });
  });
  after(async () => {
    await app?.win.close();
  });

  const js = (body, ...args) => app.js(body, ...args);
  // The drawn entries, oldest first, as their labels.
  const shown = () => js(`return [...document.querySelectorAll('#cp-messages > *')].map((n) =>
    n.classList.contains('tool-card') ? n.querySelector('.tool-summary').textContent : (n.querySelector('.md > p') ?? n).textContent.split(' with ')[0])`);
  test("the history lists every chat, newest first, drawn as it comes into view", async () => {
    const rows = () => js("return [...document.querySelectorAll('#cp-history-list .cp-history-row')].map((r) => [r.querySelector('.cp-history-name').textContent, r.querySelector('.cp-history-meta').textContent])");
    const focused = () => js("return document.activeElement.closest('.cp-history-row')?.querySelector('.cp-history-name').textContent ?? null");
    await app.wd.click(await app.wd.find("#btn-copilot"));
    await app.wd.click(await app.wd.find("#cp-history-btn"));
    await until("the chats", async () => (await rows()).length > 0);
    const first = await rows();
    assert.deepEqual(first[0], ["the long one", `now · ${ENTRIES} items`]);
    assert.deepEqual(first[2], ["chat 2", "2 hours ago · 2 items"]);
    assert.deepEqual(first.map((r) => r[0]).slice(1, 4), ["chat 1", "chat 2", "chat 3"]);
    assert.ok(first.length < CHATS, `${first.length} rows drawn of ${CHATS}`);

    // By keyboard: End reaches the oldest chat, Home the newest; by the wheel, the end shows the oldest too.
    await js("document.querySelector('#cp-history-list .cp-history-row').focus()");
    await app.wd.keys(KEY.end);
    await until("the oldest chat focused", async () => (await focused()) === `chat ${CHATS - 1}`);
    await app.wd.keys(KEY.home);
    await until("the newest chat focused", async () => (await focused()) === "the long one");
    await js("const l = document.getElementById('cp-history-list'); l.scrollTop = l.scrollHeight; l.dispatchEvent(new Event('scroll'))");
    await until("the oldest chat drawn", async () => (await rows()).some((r) => r[0] === `chat ${CHATS - 1}`));
    await js("const l = document.getElementById('cp-history-list'); l.scrollTop = 0; l.dispatchEvent(new Event('scroll'))");
  });

  test("a thousand entries open at the newest; older ones appear on scrolling up", async () => {
    await js("document.querySelector('#cp-history-list .cp-history-row').click()");
    await until("the chat", async () => (await shown()).at(-1) === label(items.at(-1)));
    const first = await shown();
    assert.ok(first.length < ENTRIES / 4, `${first.length} entries drawn at first`);
    assert.deepEqual(first, items.slice(ENTRIES - first.length).map(label), "the newest entries, in order");
    assert.equal(await js("const l = document.getElementById('cp-log'); return l.scrollHeight - l.scrollTop - l.clientHeight <= 1"), true, "scrolled to the end");

    // Scrolled to the top again and again: each time older entries come, and the entry seen stays where it was.
    let count = first.length;
    for (let round = 0; count < ENTRIES; round++) {
      assert.ok(round < ENTRIES, "the whole chat comes within a bounded number of scrolls");
      // At the top, the oldest drawn entry's place before and after the scroll draws older ones.
      const [before, after] = await js(`const log = document.getElementById('cp-log');
        const node = document.querySelector('#cp-messages > *');
        log.scrollTop = 0;
        const before = node.getBoundingClientRect().top;
        log.dispatchEvent(new Event('scroll'));
        return [before, node.getBoundingClientRect().top];`);
      const now = await shown();
      assert.ok(now.length > count, `older entries after ${count}`);
      assert.deepEqual(now, items.slice(ENTRIES - now.length).map(label));
      assert.ok(Math.abs(after - before) <= 1, `the entry seen moved from ${before} to ${after}`);
      count = now.length;
    }
    assert.equal((await shown())[0], "question 0000");
  });
});
