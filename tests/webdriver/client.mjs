// A small W3C WebDriver client over fetch, for WebKitWebDriver driving a
// WebKitGTK application (capabilities "webkitgtk:browserOptions").
import { writeFile } from "node:fs/promises";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ""}`);
    this.code = value?.error;
  }
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok) throw new WebDriverError(res.status, json.value);
  return json.value;
}

export class WebDriver {
  constructor(url, sessionId) {
    this.base = `${url}/session/${sessionId}`;
    this.sessionId = sessionId;
  }

  // Starts the application binary under the driver; args are passed on.
  static async newSession(url, { binary, args = [], timeouts = { script: 30000 } }) {
    const value = await call(url, "POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    const wd = new WebDriver(url, value.sessionId);
    await wd.setTimeouts(timeouts);
    return wd;
  }

  setTimeouts(timeouts) { return call(this.base, "POST", "/timeouts", timeouts); }
  // Runs a function body with `arguments`; answers its return value.
  execute(script, ...args) { return call(this.base, "POST", "/execute/sync", { script, args }); }
  // The body gets a callback as its last argument and answers through it.
  executeAsync(script, ...args) { return call(this.base, "POST", "/execute/async", { script, args }); }
  // Runs an async function body (await allowed) and answers its result;
  // a rejection becomes {error} so the caller sees the page's reason.
  evaluate(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...a) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((value) => done({ value }), (e) => done({ error: e instanceof Error ? String(e) : e }));`;
    return this.executeAsync(script, ...args);
  }
  url() { return call(this.base, "GET", "/url"); }
  navigate(url) { return call(this.base, "POST", "/url", { url }); }
  refresh() { return call(this.base, "POST", "/refresh", {}); }
  title() { return call(this.base, "GET", "/title"); }
  async find(css) { return (await call(this.base, "POST", "/element", { using: "css selector", value: css }))[ELEMENT]; }
  async findAll(css) {
    return (await call(this.base, "POST", "/elements", { using: "css selector", value: css })).map((e) => e[ELEMENT]);
  }
  click(element) { return call(this.base, "POST", `/element/${element}/click`, {}); }
  sendKeys(element, text) { return call(this.base, "POST", `/element/${element}/value`, { text }); }
  text(element) { return call(this.base, "GET", `/element/${element}/text`); }
  // A real mouse click (press and release of `button`) at x, y pixels from the element's centre.
  async clickAt(element, x, y, button = 0) {
    const mouse = { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", origin: { [ELEMENT]: element }, x: Math.round(x), y: Math.round(y), duration: 0 },
      { type: "pointerDown", button },
      { type: "pointerUp", button },
    ] };
    await call(this.base, "POST", "/actions", { actions: [mouse] });
  }
  // Moves the pointer to x, y pixels from the element's centre, pressing nothing.
  async moveTo(element, x, y) {
    const mouse = { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", origin: { [ELEMENT]: element }, x: Math.round(x), y: Math.round(y), duration: 0 },
    ] };
    await call(this.base, "POST", "/actions", { actions: [mouse] });
  }
  // The text of the page's open alert, confirm or prompt; fails with "no such alert" when none is open.
  alertText() { return call(this.base, "GET", "/alert/text"); }
  dismissAlert() { return call(this.base, "POST", "/alert/dismiss", {}); }
  // Presses and releases each key in turn where the page's focus is (WebDriver
  // key values: characters, or codes such as "\uE007" for Enter).
  async keys(...values) {
    const actions = [...values.join("")].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
    await call(this.base, "POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }
  windowRect() { return call(this.base, "GET", "/window/rect"); }
  setWindowRect(rect) { return call(this.base, "POST", "/window/rect", rect); }
  async screenshot(path) {
    const png = Buffer.from(await call(this.base, "GET", "/screenshot"), "base64");
    if (path) await writeFile(path, png);
    return png;
  }
  deleteSession() { return call(this.base, "DELETE", ""); }
}
