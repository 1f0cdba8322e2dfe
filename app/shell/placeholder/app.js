// A minimal page for the shell until the real front end exists: the page
// side of the wire (invoke, channels, events) and a check of each.
(() => {
  "use strict";
  const port = window.webkit.messageHandlers.qarn;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  window.__qarnChannels = channels;

  window.__qarnChannelDispatch = (id, data) => {
    const handler = channels.get(id);
    if (handler) handler(typeof data === "string" ? JSON.parse(data) : data);
  };
  window.__qarnEventDispatch = (name, payload) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    const value = JSON.parse(payload);
    for (const fn of [...set]) fn({ event: name, payload: value });
  };

  async function invoke(cmd, args) {
    const answer = await port.postMessage(cmd + "\n" + JSON.stringify(args ?? {}));
    const value = JSON.parse(answer.slice(1));
    if (answer[0] === "1") return value;
    throw value;
  }
  function channel(onMessage) {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return { id, toJSON: () => "__qarn_channel__:" + id, close: () => channels.delete(id) };
  }
  function listen(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name).delete(fn);
  }
  window.qarn = { invoke, channel, listen };

  const out = document.getElementById("checks");
  const line = (text) => { out.textContent += text + "\n"; };
  async function check(name, fn) {
    try { line(name + ": " + (await fn())); } catch (e) { line(name + ": unavailable (" + JSON.stringify(e) + ")"); }
  }
  window.addEventListener("DOMContentLoaded", async () => {
    document.getElementById("splash-status").textContent = "Ready";
    await check("version", () => invoke("shell:app.version"));
    await check("invoke", async () => JSON.stringify(await invoke("echo", { hello: "world" })));
    await check("event", () => new Promise((resolve, reject) => {
      const stop = listen("placeholder-ping", (e) => { stop(); resolve(JSON.stringify(e.payload)); });
      invoke("emit", { name: "placeholder-ping", payload: { ok: true } }).catch((e) => { stop(); reject(e); });
    }));
    await check("channel", () => new Promise((resolve, reject) => {
      const ch = channel((bytes) => { ch.close(); resolve(bytes.length + " bytes"); });
      invoke("shell:test.channelBlast", { channel: ch, count: 1, size: 16 }).catch((e) => { ch.close(); reject(e); });
    }));
  });
})();
