import assert from "node:assert/strict";
import { test } from "node:test";
import { Disposable } from "../src/disposable.js";

class View extends Disposable {
  constructor(readonly log: string[]) {
    super();
  }
  add(name: string, fail = false): void {
    this.register(() => {
      this.log.push(name);
      if (fail) throw new Error(name);
    });
  }
}

test("dispose runs teardowns once, newest first, past a failing one", () => {
  const view = new View([]);
  view.add("listener");
  view.add("timer", true);
  view.add("channel");
  view.dispose();
  view.dispose();
  assert.deepEqual(view.log, ["channel", "timer", "listener"]);
  assert.equal(view.disposed, true);
});

test("a teardown registered after dispose runs at once", () => {
  const view = new View([]);
  view.dispose();
  view.add("late");
  assert.deepEqual(view.log, ["late"]);
});
