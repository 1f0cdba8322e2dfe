// Answers that arrive after the page has been quiet for a while. WebKit
// drops the JavaScript context of script messages after about ten seconds
// without a message and makes a new one for the next message; a call that
// was pending across that change is answered afterwards, while the new
// context lives. The process must survive it, every time (it used to crash
// inside JavaScriptCore now and then).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { inPage, openHost } from "./common.mjs";

let win;
before(async () => {
  win = await openHost();
  await win.wd.setTimeouts({ script: 60000 });
});
after(async () => {
  await win?.close();
});

// The quiet spell has to outlast WebKit's idle limit, so the page waits on
// purpose: no message may be posted meanwhile. Each round answers one call
// after the quiet spell (WebKit has dropped its context by then) and one
// after a newer message made WebKit a new context.
const QUIET_MS = 11500;
const ROUNDS = 3;

test("calls answered after WebKit replaced its script context reach the page", async () => {
  for (let round = 0; round < ROUNDS; round++) {
    const answers = await inPage(win.wd, `
      const text = 'x'.repeat(4096);
      const quiet = qarn.invoke('later', { ms: ${QUIET_MS}, i: 0, text });
      const replaced = [1, 2, 3].map((i) => qarn.invoke('later', { ms: ${QUIET_MS + 2000}, i, text }));
      const first = (await quiet).i;
      await new Promise((r) => setTimeout(r, 1000));
      const fresh = await qarn.invoke('echo', { round: ${round} });
      return { first, fresh, replaced: (await Promise.all(replaced)).map((a) => a.i) };`);
    assert.deepEqual(answers, { first: 0, fresh: { round }, replaced: [1, 2, 3] }, `round ${round}`);
  }
  // Still alive and answering once the older contexts are gone.
  assert.deepEqual(await inPage(win.wd, "return await qarn.invoke('echo', { last: true })"), { last: true });
});
