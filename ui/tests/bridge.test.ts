// The page side of the wire against a stand-in for the shell's message
// handler (the real one lives in the GTK shell and is exercised by the
// window tests).
import assert from "node:assert/strict";
import { test } from "node:test";
import { api, copilotApi, invokeCommand, sessionChannel } from "../src/api.js";
import { BackendError } from "../src/core/errors.js";
import { initLanguage } from "../src/core/i18n.js";
import { copySecret } from "../src/clipboard.js";
import { Channel, listen } from "../src/shell.js";

type Page = {
  webkit?: { messageHandlers: { qarn: { postMessage(text: string): Promise<unknown> } } };
  __qarnChannelDispatch: (id: number | string, data: Uint8Array | string) => void;
  __qarnEventDispatch: (name: string, payload: string) => void;
};
const page = globalThis as unknown as Page;
const posted: string[] = [];

function answer(reply: (command: string, args: Record<string, unknown>) => unknown): void {
  page.webkit = {
    messageHandlers: {
      qarn: {
        postMessage: async (text: string) => {
          posted.push(text);
          const cut = text.indexOf("\n");
          return reply(text.slice(0, cut), JSON.parse(text.slice(cut + 1)));
        },
      },
    },
  };
}

test("invokeCommand answers the result or fails with a BackendError", async (t) => {
  initLanguage("en");
  const rows: Array<[string, () => unknown, unknown, string | null]> = [
    ["a result", () => '1{"folders":[]}', { folders: [] }, null],
    ["a null result", () => "1null", null, null],
    ["a CmdError", () => '0{"parts":[{"code":"conn.notFound","params":{}}]}', null, "The connection no longer exists"],
    ["an argument refusal as text", () => '0"tree_delete: missing field `id`"', null, "tree_delete: missing field `id`"],
    ["a handler that rejects", () => Promise.reject(new Error("gone")), null, "gone"],
    ["an unreadable reply", () => "1{", null, "Unreadable reply to tree_list"],
  ];
  for (const [name, reply, result, failure] of rows) {
    await t.test(name, async () => {
      answer(reply);
      if (failure === null) {
        assert.deepEqual(await invokeCommand("tree_list"), result);
      } else {
        await assert.rejects(invokeCommand("tree_list"), (err: unknown) => {
          assert.ok(err instanceof BackendError);
          assert.equal(err.message, failure);
          return true;
        });
      }
    });
  }
});

test("without the shell every command fails as a BackendError", async () => {
  delete page.webkit;
  await assert.rejects(api.treeList(), BackendError);
});

test("methods send their arguments under the command's keys", async (t) => {
  answer(() => "1null");
  const channel = new Channel();
  const rows: Array<[string, () => Promise<unknown>, string]> = [
    ["treeList", () => api.treeList(), "tree_list\n{}"],
    ["deleteNode", () => api.deleteNode("n1"), 'tree_delete\n{"id":"n1"}'],
    ["vaultChangePassword", () => api.vaultChangePassword("old", "newer"), 'vault_change_password\n{"current":"old","new":"newer"}'],
    ["vaultKeyImport with a path", () => api.vaultKeyImport("k", { path: "/k" }, null),
      'vault_key_import\n{"name":"k","pem":null,"path":"/k","passphrase":null}'],
    ["rdpOpen defaults acceptNewCertificate", () => api.rdpOpen("c", null, false, 800, 600, channel),
      `rdp_open\n{"connectionId":"c","secret":null,"remember":false,"width":800,"height":600,"onEvent":"__qarn_channel__:${channel.id}","acceptNewCertificate":false}`],
    ["copilot send", () => copilotApi.send(null, "hi", null, "pt", channel),
      `copilot_send\n{"chatId":null,"text":"hi","sessionId":null,"lang":"pt","onEvent":"__qarn_channel__:${channel.id}"}`],
    ["approve", () => copilotApi.approve("r1", true), 'agent_approve\n{"requestId":"r1","approved":true}'],
  ];
  for (const [name, call, want] of rows) {
    await t.test(name, async () => {
      posted.length = 0;
      await call();
      assert.deepEqual(posted, [want]);
    });
  }
  channel.close();
});

test("channels deliver binary and JSON messages in order until closed", () => {
  const got: unknown[] = [];
  const channel = new Channel<unknown>((m) => got.push(m));
  page.__qarnChannelDispatch(channel.id, Uint8Array.from([1, 2]));
  page.__qarnChannelDispatch(String(channel.id), '{"done":1}');
  page.__qarnChannelDispatch(channel.id, "not json");
  channel.close();
  page.__qarnChannelDispatch(channel.id, '{"late":1}');
  page.__qarnChannelDispatch(999_999, '{"nobody":1}');
  assert.deepEqual(got, [Uint8Array.from([1, 2]), { done: 1 }]);
});

test("closing a channel tells the shell once, so the back end stops what runs on it", async () => {
  answer(() => "1null");
  const channel = new Channel<unknown>();
  posted.length = 0;
  channel.close();
  channel.close();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(posted, [`shell:channel.close\n{"channel":"__qarn_channel__:${channel.id}"}`]);
});

test("a session channel decodes every frame", () => {
  initLanguage("en");
  const kinds: string[] = [];
  const channel = sessionChannel((event) => kinds.push(event.kind));
  page.__qarnChannelDispatch(channel.id, Uint8Array.from([0, 104, 105]));
  page.__qarnChannelDispatch(channel.id, Uint8Array.from([4, 91, 93]));
  channel.close();
  assert.deepEqual(kinds, ["output", "closed"]);
});

test("events reach their listeners until unlistened", () => {
  const got: unknown[] = [];
  const stop = listen("mcp-status", (event) => got.push(event.payload));
  page.__qarnEventDispatch("mcp-status", '{"running":true}');
  page.__qarnEventDispatch("agent-activity", '{"item":1}');
  stop();
  page.__qarnEventDispatch("mcp-status", '{"running":false}');
  assert.deepEqual(got, [{ running: true }]);
});

test("copySecret clears the clipboard only when it still holds the secret", async (t) => {
  let clipboard = "";
  let reads = 0;
  const writes: string[] = [];
  answer((command, args) => {
    if (command === "shell:clipboard.writeText") {
      clipboard = String(args.text);
      writes.push(clipboard);
      return "1null";
    }
    if (command === "shell:clipboard.readText") {
      reads += 1;
      return `1${JSON.stringify(clipboard)}`;
    }
    return "1null";
  });
  const until = async (done: () => boolean) => {
    for (let i = 0; i < 400 && !done(); i += 1) await new Promise((r) => setTimeout(r, 5));
  };
  await t.test("still the secret: cleared", async () => {
    writes.length = 0;
    await copySecret("s3cret", 10);
    assert.equal(clipboard, "s3cret");
    await until(() => writes.length >= 2);
    assert.deepEqual(writes, ["s3cret", ""]);
  });
  await t.test("copied something else meanwhile: kept", async () => {
    writes.length = 0;
    reads = 0;
    await copySecret("s3cret", 10);
    clipboard = "user text";
    await until(() => reads > 0);
    await new Promise((r) => setImmediate(r));
    assert.equal(clipboard, "user text");
    assert.deepEqual(writes, ["s3cret"]);
  });
});
