import assert from "node:assert/strict";
import { test } from "node:test";
import {
  ACTIVITY_KEPT, ActivityList, adoptActivity, ChatLog, panelWidth, readAgentEvent, readApprovalRequest, readChatSummaries, readChatView,
  relativeTime, routeActivity, toolIcon, type Approval, type ToolItem, type ToolStatus,
} from "../src/core/copilot.js";
import { parseInline, parseMarkdown } from "../src/core/markdown.js";

const tool = (id: string, status: ToolStatus = "pending", extra: Partial<ToolItem> = {}): ToolItem => ({
  id, tool: "run_command", summary: `run ${id}`, status, output: null, source: "copilot", ...extra,
});
const wait = (requestId: string): Approval => ({ requestId, text: "", target: null });

test("markdown: blocks of an answer", async (t) => {
  const rows: Array<[string, string, unknown[]]> = [
    ["paragraph lines joined with breaks", "one\r\ntwo\rthree", [{ kind: "paragraph", lines: [[{ kind: "text", text: "one" }], [{ kind: "text", text: "two" }], [{ kind: "text", text: "three" }]] }]],
    ["blank line splits paragraphs", "a\n\nb", [{ kind: "paragraph", lines: [[{ kind: "text", text: "a" }]] }, { kind: "paragraph", lines: [[{ kind: "text", text: "b" }]] }]],
    ["heading", "## Disk **usage**", [{ kind: "heading", level: 2, content: [{ kind: "text", text: "Disk " }, { kind: "bold", children: [{ kind: "text", text: "usage" }] }] }]],
    ["seven hashes are text", "####### x", [{ kind: "paragraph", lines: [[{ kind: "text", text: "####### x" }]] }]],
    ["numbered list starting at 3", "3. c\n4. d", [{ kind: "list", ordered: true, start: 3, entries: [[[{ kind: "text", text: "c" }]], [[{ kind: "text", text: "d" }]]] }]],
    ["bullets, a continuation, then another kind", "- a\n  more\n* b\n1) one", [
      { kind: "list", ordered: false, start: 1, entries: [[[{ kind: "text", text: "a" }], [{ kind: "text", text: "more" }]], [[{ kind: "text", text: "b" }]]] },
      { kind: "list", ordered: true, start: 1, entries: [[[{ kind: "text", text: "one" }]]] },
    ]],
    ["a plain line ends the list", "- a\nafter", [
      { kind: "list", ordered: false, start: 1, entries: [[[{ kind: "text", text: "a" }]]] },
      { kind: "paragraph", lines: [[{ kind: "text", text: "after" }]] },
    ]],
    ["fenced code with a language", "```sh\ndf -h\n```\nok", [{ kind: "code", lang: "sh", code: "df -h" }, { kind: "paragraph", lines: [[{ kind: "text", text: "ok" }]] }]],
    ["four backticks are closed only by four", "````\n```\nx\n````", [{ kind: "code", lang: "", code: "```\nx" }]],
    ["tildes, unclosed to the end", "~~~c++\nint x;\n", [{ kind: "code", lang: "c++", code: "int x;\n" }]],
    ["markup stays text", "<b>x</b> & <script>", [{ kind: "paragraph", lines: [[{ kind: "text", text: "<b>x</b> & <script>" }]] }]],
  ];
  for (const [name, input, want] of rows) {
    await t.test(name, () => {
      const got = parseMarkdown(input).map((b) => Object.fromEntries(Object.entries(b).filter(([k]) => k !== "key")));
      assert.deepEqual(got, want);
    });
  }
});

test("markdown: inline code and shortest bold, left to right", () => {
  assert.deepEqual(parseInline("run `ls **x**` then **a** and **b**"), [
    { kind: "text", text: "run " }, { kind: "code", text: "ls **x**" }, { kind: "text", text: " then " },
    { kind: "bold", children: [{ kind: "text", text: "a" }] }, { kind: "text", text: " and " },
    { kind: "bold", children: [{ kind: "text", text: "b" }] },
  ]);
  assert.deepEqual(parseInline("`` and ****"), [{ kind: "text", text: "`` and ****" }]);
});

test("markdown: a growing answer keeps the keys of its finished blocks", () => {
  const head = "# Title\n\nfirst paragraph\n\n- a\n- b\n\n";
  const before = parseMarkdown(`${head}tail`).map((b) => b.key);
  const after = parseMarkdown(`${head}tail grows\nand grows`).map((b) => b.key);
  assert.deepEqual(after.slice(0, 3), before.slice(0, 3));
  assert.notEqual(after[3], before[3]);
  const open = parseMarkdown("```\ncode").map((b) => b.key);
  const closed = parseMarkdown("```\ncode\n```").map((b) => b.key);
  assert.notEqual(open[0], closed[0], "closing a fence redraws the block");
});

test("turn events are read strictly", () => {
  assert.deepEqual(readAgentEvent({ type: "text", text: "hi" }), { type: "text", text: "hi" });
  assert.deepEqual(readAgentEvent({ type: "approval", requestId: "r", toolId: "t" }), { type: "approval", toolId: "t", approval: wait("r") });
  const target = { sessionId: "s1", name: "web", host: "10.0.0.5" };
  assert.deepEqual(readAgentEvent({ type: "approval", requestId: "r", toolId: "t", text: "ls\r", target }), { type: "approval", toolId: "t", approval: { requestId: "r", text: "ls\r", target } });
  assert.deepEqual(readAgentEvent({ type: "approval", requestId: "r", toolId: "t", text: 5, target: { ...target, host: null } }), { type: "approval", toolId: "t", approval: wait("r") }, "unreadable parts: no text, no target");
  assert.deepEqual(readAgentEvent({ type: "tool", item: { ...tool("a"), output: "x" } }), { type: "tool", item: { ...tool("a"), output: "x" } });
  // The line that runs, and the login shell's note, only where they are given and of their kind.
  const runs = { ...tool("a"), runs: "find . -name '*.c'", loginShell: true };
  assert.deepEqual(readAgentEvent({ type: "tool", item: runs }), { type: "tool", item: runs });
  assert.deepEqual(readAgentEvent({ type: "tool", item: { ...tool("a"), runs: 5, loginShell: "yes" } }), { type: "tool", item: tool("a") });
  assert.deepEqual(readAgentEvent({ type: "error", parts: [{ code: "ai.refused", params: {} }, 7] }), { type: "error", parts: [{ code: "ai.refused", params: {} }] });
  for (const bad of [null, "text", { type: "text" }, { type: "tool", item: { ...tool("a"), status: "lost" } }, { type: "approval", requestId: "r" }, { type: "new" }]) {
    assert.equal(readAgentEvent(bad), null, JSON.stringify(bad));
  }
});

test("an approval request is read with its item or with only the tool id", () => {
  assert.deepEqual(readApprovalRequest({ requestId: "r1", item: tool("a") }), { approval: wait("r1"), toolId: "a", item: tool("a") });
  assert.deepEqual(readApprovalRequest({ requestId: "r2", toolId: "b", text: "rm x" }), { approval: { ...wait("r2"), text: "rm x" }, toolId: "b", item: null });
  assert.equal(readApprovalRequest({ item: tool("a") }), null);
  assert.equal(readApprovalRequest({ requestId: "r3" }), null);
});

test("tool icons by the first rule the name matches", async (t) => {
  const rows: Array<[string, string]> = [
    ["run_command", "ssh"], ["read_screen", "eye"], ["rdp_screenshot", "eye"], ["rdp_click", "cursor"], ["rdp_scroll", "cursor"],
    ["type_text", "keyboard"], ["rdp_key", "keyboard"], ["list_sessions", "list"], ["list_connections", "list"],
    ["open_connection", "play"], ["sftp_upload", "file"], ["something", "wrench"], ["ssh_list", "ssh"],
  ];
  for (const [name, icon] of rows) await t.test(name, () => assert.equal(toolIcon(name), icon));
});

test("relative times in the locale's words", () => {
  const now = 1_800_000_000;
  assert.equal(relativeTime(now - 30, now, "en-US"), "now");
  assert.equal(relativeTime(now - 130, now, "en-US"), "2 minutes ago");
  assert.equal(relativeTime(now - 86_400, now, "en-US"), "yesterday");
  assert.equal(relativeTime(now - 3 * 604_800, now, "en-US"), "3 weeks ago");
  assert.equal(relativeTime(now - 400 * 86_400, now, "en-US"), "last year");
  assert.equal(relativeTime(now - 86_400, now, "es-ES"), "ayer");
});

test("the panel's width stays within 300 to 900 and 60 % of the window", () => {
  assert.equal(panelWidth(1200, 1600), 900);
  assert.equal(panelWidth(200, 1600), 300);
  assert.equal(panelWidth(700, 1000), 600);
  assert.equal(panelWidth(700, 400), 300, "300 wins over the 60 % limit");
});

test("text extends the trailing answer; after a tool card it starts a new one", () => {
  const log = new ChatLog();
  log.append({ kind: "user", text: "q" });
  assert.deepEqual(log.addText("Hel"), { op: "append", index: 1 });
  assert.deepEqual(log.addText("lo"), { op: "replace", index: 1 });
  assert.equal(log.addText(""), null);
  assert.deepEqual(log.putTool(tool("t1")), { op: "append", index: 2 });
  assert.deepEqual(log.addText("after"), { op: "append", index: 3 });
  assert.deepEqual(log.items.map((i) => i.kind === "assistant" ? i.text : i.kind), ["user", "Hello", "tool", "after"]);
});

test("an approval row lives while its tool is pending", () => {
  const log = new ChatLog();
  assert.equal(log.setApproval("t1", wait("r1")), null, "not shown yet");
  assert.equal(log.waiting(), false);
  log.putTool(tool("t1"));
  assert.equal(log.approvalAt(0)?.requestId, "r1");
  assert.equal(log.waiting(), true);
  assert.deepEqual(log.setApproval("t1", wait("r1")), { op: "replace", index: 0 }, "the same request twice is one row");
  assert.deepEqual(log.putTool(tool("t1", "running")), { op: "replace", index: 0 });
  assert.equal(log.pending.has("t1"), false);
  assert.equal(log.approvalAt(0), null);
  assert.equal(log.items.length, 1);
});

test("outputs: an error opens by itself, and the user's choice survives redraws", () => {
  const log = new ChatLog();
  const failed = tool("e", "error", { output: "boom" });
  const done = tool("d", "done", { output: "ok" });
  log.startTurn("q");
  log.putTool(failed);
  log.putTool(done);
  assert.equal(log.outputOpen(1), true);
  assert.equal(log.outputOpen(2), false);
  log.toggleOutput(1);
  log.toggleOutput(2);
  assert.equal(log.outputOpen(1), false);
  log.putTool({ ...failed });
  assert.equal(log.outputOpen(1), false, "closed stays closed");
  assert.equal(log.outputOpen(2), true);
  log.toggleOutput(1);
  assert.equal(log.outputOpen(1), true);
  log.reset([{ kind: "user", text: "q" }, { kind: "tool", ...failed }, { kind: "tool", ...done }]);
  assert.deepEqual([log.outputOpen(1), log.outputOpen(2)], [true, false], "a new chat forgets");
  const activity = new ActivityList();
  activity.add({ ...failed, source: "mcp" });
  activity.toggleOutput("e");
  assert.equal(activity.outputOpen("e"), false, "the activity list keeps its own choices");
  activity.clearFinished();
  activity.add({ ...failed, source: "mcp" });
  assert.equal(activity.outputOpen("e"), true, "and forgets those of entries it dropped");
});

// The ids of a stored chat's cards were the model's call ids, which a
// provider promises unique only within one reply: "call_0" comes again in
// the next turn. Every card keeps its place and its own state, and the
// running turn's events and waits reach only its own cards.
test("cards are keyed by their turn: a stored chat with repeated model ids keeps every card", () => {
  const stored = readChatView({
    id: "c",
    title: "disk",
    items: [
      { kind: "user", text: "disk?" },
      { kind: "tool", ...tool("call_0", "done", { summary: "web: df -h /", output: "ok" }) },
      { kind: "assistant", text: "Mostly free." },
      { kind: "user", text: "clean up" },
      { kind: "tool", ...tool("call_0", "denied", { summary: "web: rm -rf /tmp/x" }) },
    ],
  });
  const log = new ChatLog();
  log.reset(stored!.items);
  assert.equal(log.items.length, 5);
  log.toggleOutput(1);
  assert.deepEqual([log.outputOpen(1), log.outputOpen(4)], [true, false], "each card its own toggle");

  log.startTurn("again");
  assert.equal(log.indexOfTool("call_0"), -1, "an earlier turn's card is not the running turn's");
  assert.equal(log.setApproval("call_0", wait("r1")), null);
  assert.equal(log.waiting(), false);
  assert.deepEqual(log.putTool(tool("call_0", "pending", { summary: "web: df -h /home" })), { op: "append", index: 6 });
  assert.equal(log.approvalAt(6)?.requestId, "r1");
  assert.equal(log.approvalAt(4), null);
  assert.deepEqual(log.putTool(tool("call_0", "done", { summary: "web: df -h /home", output: "x" })), { op: "replace", index: 6 });
  log.startTurn("and once more");
  assert.deepEqual(log.putTool(tool("turn-4-call-1", "running")), { op: "append", index: 8 });
  const cards = log.items.flatMap((i) => (i.kind === "tool" ? [[i.summary, i.status]] : []));
  assert.deepEqual(cards, [["web: df -h /", "done"], ["web: rm -rf /tmp/x", "denied"], ["web: df -h /home", "done"], ["run turn-4-call-1", "running"]]);
});

test("MCP activity: newest first, waits kept only while pending, clearing keeps what still matters", () => {
  const activity = new ActivityList();
  activity.add(tool("a", "pending", { source: "mcp" }), wait("r-a"));
  activity.add(tool("b", "done", { source: "mcp" }));
  activity.add(tool("c", "running", { source: "mcp" }));
  activity.add(tool("d", "error", { source: "mcp" }));
  assert.deepEqual(activity.newestFirst().map((e) => e.item.id), ["d", "c", "b", "a"]);
  activity.add(tool("a", "pending", { source: "mcp", summary: "again" }));
  assert.deepEqual(activity.newestFirst().map((e) => [e.item.id, e.approval?.requestId ?? null]), [["a", "r-a"], ["d", null], ["c", null], ["b", null]], "a pending entry keeps its wait");
  activity.clearFinished();
  assert.deepEqual(activity.newestFirst().map((e) => e.item.id), ["a", "c"]);
  activity.add(tool("a", "denied", { source: "mcp" }));
  assert.equal(activity.get("a")?.approval, null, "a wait that ended loses its row");
  activity.clearFinished();
  assert.deepEqual(activity.newestFirst().map((e) => e.item.id), ["c"]);
});

test("MCP activity: an endless client keeps only the newest finished actions, never a waiting or running one", () => {
  const activity = new ActivityList();
  activity.add(tool("waits", "pending", { source: "mcp" }), wait("r-w"));
  activity.add(tool("runs", "running", { source: "mcp" }));
  for (let n = 0; n < ACTIVITY_KEPT + 50; n++) activity.add(tool(`t${n}`, n % 2 ? "done" : "error", { source: "mcp" }));
  const ids = activity.newestFirst().map((e) => e.item.id);
  assert.equal(ids.length, ACTIVITY_KEPT + 2);
  assert.equal(ids[0], `t${ACTIVITY_KEPT + 49}`);
  assert.equal(ids[ACTIVITY_KEPT - 1], "t50", "the oldest finished ones left first");
  assert.deepEqual(ids.slice(-2), ["runs", "waits"]);
  assert.equal(activity.get("waits")?.approval?.requestId, "r-w");
  activity.add(tool("runs", "done", { source: "mcp" }));
  assert.equal(activity.size, ACTIVITY_KEPT + 1, "a run that finished counts among the kept");
  assert.equal(activity.get("t50"), undefined);
  activity.clearFinished();
  activity.add(tool("after", "done", { source: "mcp" }));
  assert.deepEqual(activity.newestFirst().map((e) => e.item.id), ["after", "waits"]);
});

test("outside actions: a tool of the shown chat is updated in the chat, others listed", () => {
  const log = new ChatLog();
  const activity = new ActivityList();
  log.putTool(tool("mine"));
  assert.deepEqual(routeActivity(log, activity, tool("mine"), wait("r1")), { to: "chat", change: { op: "replace", index: 0 } });
  assert.equal(log.pending.get("mine")?.requestId, "r1");
  assert.equal(activity.size, 0);
  assert.deepEqual(routeActivity(log, activity, tool("other"), wait("r2")), { to: "activity" });
  assert.equal(activity.get("other")?.approval?.requestId, "r2");
});

test("an approval that reached the page before its tool moves into the chat", () => {
  const log = new ChatLog();
  const activity = new ActivityList();
  routeActivity(log, activity, tool("t"), wait("r9"));
  assert.equal(adoptActivity(log, activity, tool("t")), true);
  assert.equal(activity.size, 0);
  log.putTool(tool("t"));
  assert.equal(log.approvalAt(0)?.requestId, "r9");
  assert.equal(adoptActivity(log, activity, tool("t")), false);
});

test("stored chats: summaries newest first, items that cannot be read left out", () => {
  const list = readChatSummaries([
    { id: "old", title: "A", updated: 10, connection: null, items: 2 },
    { id: "new", title: "", updated: 20, connection: "web", items: 1 },
    { title: "no id" },
  ]);
  assert.deepEqual(list.map((c) => [c.id, c.connection]), [["new", "web"], ["old", null]]);
  const view = readChatView({ id: "c", title: "t", items: [{ kind: "user", text: "q" }, { kind: "tool", ...tool("x", "done") }, { kind: "other" }] });
  assert.deepEqual(view, { id: "c", items: [{ kind: "user", text: "q" }, { kind: "tool", ...tool("x", "done") }] });
  assert.equal(readChatView({ id: "c" }), null);
});
