import assert from "node:assert/strict";
import { test } from "node:test";
import { initLanguage, translator, type LangCode } from "../src/core/i18n.js";
import {
  accountText, barTexts, cpuText, cpuTip, gigabytes, level, megabits, percentOf, pushHistory, readStats, scaleTop, sparkline, uptime,
  type ServerStats,
} from "../src/core/monitor-format.js";
import { destination, readTunnels, tunnelItem, tunnelLook, tunnelTip, type TunnelStatus } from "../src/core/tunnel-format.js";
import { SESSION_TEXTS } from "../src/texts/session.js";

initLanguage("en");
const t = translator(SESSION_TEXTS);

test("levels, percentages and the CPU scale", () => {
  for (const [pct, want] of [[0, "ok"], [74.9, "ok"], [75, "warn"], [89, "warn"], [90, "danger"], [100, "danger"]] as const) {
    assert.equal(level(pct), want, String(pct));
  }
  assert.equal(percentOf(1, 3), 33);
  assert.equal(percentOf(5, 0), 0, "no total");
  const tops: Array<[number[], number]> = [[[], 10], [[1], 10], [[12], 20], [[40], 50], [[79], 100], [[99, 3], 100]];
  for (const [history, top] of tops) assert.equal(scaleTop(history), top, String(history));
});

test("the CPU history keeps the last 40 non-null samples", () => {
  let history: number[] = [];
  history = pushHistory(history, null);
  assert.deepEqual(history, []);
  for (let i = 0; i < 45; i += 1) history = pushHistory(history, i);
  assert.equal(history.length, 40);
  assert.equal(history[0], 5);
});

test("sparkline points", () => {
  assert.deepEqual(sparkline([]), { line: "", area: "" }, "no sample, no line");
  // 12 % on a scale of 20: y = 2.5 + (1 - 0.6) * 15 = 8.5, across the whole width.
  assert.deepEqual(sparkline([12]), { line: "0.00,8.50 100.00,8.50", area: "0.00,20.00 0.00,8.50 100.00,8.50 100.00,20.00" });
  assert.equal(sparkline([0, 50, 100]).line, "0.00,17.50 50.00,10.00 100.00,2.50");
  assert.deepEqual(cpuTip([]), { key: "mon.cpuTip", params: { secs: 80 } });
  assert.deepEqual(cpuTip([12, 13]), { key: "mon.cpuScaleTip", params: { secs: 4, top: 20 } });
});

test("texts of amounts, rates, uptime and account", () => {
  const rows: Array<[string, string, string]> = [
    ["cpu null", cpuText(null), "–"],
    ["cpu rounded", cpuText(12.5), "13%"],
    ["tx null", megabits(null), "–"],
    ["rate", megabits(125_000), "1.00 Mb/s"],
    ["rate small", megabits(1234), "0.01 Mb/s"],
    ["120 GB without decimals", gigabytes(120 * 1024 * 1024, "en-US"), "120 GB"],
    ["15.5 GB with one", gigabytes(15.5 * 1024 * 1024, "en-US"), "15.5 GB"],
    ["100 GB still one", gigabytes(100 * 1024 * 1024, "en-US"), "100.0 GB"],
    ["the language's decimal mark", gigabytes(1.5 * 1024 * 1024, "pt-BR"), "1,5 GB"],
    ["account", accountText("deploy", 3), "deploy (x3)"],
  ];
  for (const [name, got, want] of rows) assert.equal(got, want, name);
  const times: Array<[number, string]> = [[0, "1 min"], [89, "1 min"], [91, "2 min"], [3599, "60 min"], [3600, "1 h"], [47 * 3600 + 3599, "47 h"], [48 * 3600, "2 days"], [86400 * 400, "400 days"]];
  for (const [secs, want] of times) {
    const u = uptime(secs);
    assert.equal(t(u.key, { n: u.n }), want, String(secs));
  }
});

test("every number of the bar is written in the current language", () => {
  const sample: ServerStats = {
    hostname: "web", cpuPercent: 12.6, memUsedKb: 4.4 * 1024 * 1024, memTotalKb: 23.5 * 1024 * 1024,
    txBytesPerSec: 1_543_210_000 / 8, rxBytesPerSec: 0, uptimeSecs: 86400 * 1234, sessions: 2, cwd: null,
    disks: [{ mount: "/", usedKb: 150 * 1024 * 1024, totalKb: 1200 * 1024 * 1024 }],
  };
  type Want = Omit<ReturnType<typeof barTexts>, "ramPct" | "disks"> & { disk: string; diskTip: string };
  const want: Record<LangCode, Want> = {
    en: { cpu: "13%", cpuTip: "CPU usage (last 4 s, scale up to 20%)", ram: "4.4 GB / 23.5 GB", ramUsedTip: "Memory used: 19%", up: "1,543.21 Mb/s", down: "0.00 Mb/s", uptime: "1,234 days", account: "deploy (x2)", disk: "/: 13%", diskTip: "/: 150 GB of 1,200 GB (13%)" },
    es: { cpu: "13%", cpuTip: "Uso de CPU (últimos 4 s, escala hasta 20%)", ram: "4,4 GB / 23,5 GB", ramUsedTip: "Memoria usada: 19%", up: "1543,21 Mb/s", down: "0,00 Mb/s", uptime: "1234 días", account: "deploy (x2)", disk: "/: 13%", diskTip: "/: 150 GB de 1200 GB (13%)" },
    pt: { cpu: "13%", cpuTip: "Uso de CPU (últimos 4 s, escala até 20%)", ram: "4,4 GB / 23,5 GB", ramUsedTip: "Memória usada: 19%", up: "1.543,21 Mb/s", down: "0,00 Mb/s", uptime: "1.234 dias", account: "deploy (x2)", disk: "/: 13%", diskTip: "/: 150 GB de 1.200 GB (13%)" },
    zh: { cpu: "13%", cpuTip: "CPU 使用率（最近 4 秒，刻度上限 20%）", ram: "4.4 GB / 23.5 GB", ramUsedTip: "已用内存：19%", up: "1,543.21 Mb/s", down: "0.00 Mb/s", uptime: "1,234 天", account: "deploy (x2)", disk: "/: 13%", diskTip: "/：已用 150 GB，共 1,200 GB（13%）" },
  };
  try {
    for (const code of ["en", "es", "pt", "zh"] as const) {
      initLanguage(code);
      const { ramPct, disks, ...texts } = barTexts(sample, [12, 13], "deploy", t);
      assert.deepEqual({ ...texts, disk: disks[0]!.text, diskTip: disks[0]!.tip }, want[code], code);
      assert.equal(ramPct, 19);
    }
  } finally {
    initLanguage("en");
  }
});

test("reading a sample: nulls stay null, junk gives nothing", () => {
  const first = readStats({ hostname: "web", cpuPercent: null, memUsedKb: 1, memTotalKb: 2, rxBytesPerSec: null, txBytesPerSec: null, uptimeSecs: 5, sessions: 1, cwd: null, disks: [{ mount: "/", usedKb: 1, totalKb: 4 }] });
  assert.equal(first?.cpuPercent, null);
  assert.equal(first?.txBytesPerSec, null);
  assert.deepEqual(first?.disks, [{ mount: "/", usedKb: 1, totalKb: 4 }]);
  assert.equal(readStats(null), null);
  assert.equal(readStats("x"), null);
});

type Over = Partial<Omit<TunnelStatus, "tunnel">> & { tunnel?: Partial<TunnelStatus["tunnel"]> };
const status = ({ tunnel, ...rest }: Over): TunnelStatus => ({
  state: "active",
  error: [],
  connections: 0,
  ...rest,
  tunnel: { kind: "local", listenPort: 8080, destHost: "db", destPort: 5432, ...tunnel },
});

test("tunnel items and tooltips", () => {
  const refused = [{ code: "tunnel.bindFailed", params: { port: "8080" } }, { text: "Address in use" }];
  const rows: Array<[string, TunnelStatus, string, string, string | null, string | null, string[]]> = [
    ["local active", status({}), "active", "8080 → db:5432", null, null,
      ["Local: 127.0.0.1:8080 → db:5432, through the server", "active"]],
    ["remote with connections", status({ connections: 2, tunnel: { kind: "remote", listenPort: 9000, destHost: "::1", destPort: 22 } }), "active", ":9000 → [::1]:22", "×2", null,
      ["Remote: server:9000 → [::1]:22, on this computer", "active", "2 connections"]],
    ["dynamic starting", status({ state: "starting", tunnel: { kind: "dynamic", listenPort: 1080 } }), "starting", "SOCKS5 :1080", null, null,
      ["SOCKS5 proxy on 127.0.0.1:1080", "starting…"]],
    ["active with a last error", status({ error: [{ text: "Connection refused" }], connections: 1 }), "warn", "8080 → db:5432", "×1", null,
      ["Local: 127.0.0.1:8080 → db:5432, through the server", "active", "1 connection", "Last connection error: Connection refused"]],
    ["failed", status({ state: "failed", error: refused }), "failed", "8080 → db:5432", null, "Tunnel: port 8080 is already in use (or can't be opened)",
      ["Local: 127.0.0.1:8080 → db:5432, through the server", "failed", "Tunnel: port 8080 is already in use (or can't be opened): Address in use"]],
  ];
  for (const [name, s, look, text, count, error, tip] of rows) {
    assert.equal(tunnelLook(s), look, name);
    const item = tunnelItem(s);
    assert.deepEqual([item.text, item.count, item.error], [text, count, error], name);
    assert.deepEqual(tunnelTip(s, t), tip, name);
  }
  assert.equal(tunnelItem(status({ tunnel: { kind: "remote" } })).letter, "R");
  assert.equal(destination("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
  assert.equal(destination("10.0.0.1", 80), "10.0.0.1:80");
  assert.deepEqual(readTunnels([null, { tunnel: { kind: "x" }, state: "active" }, { ...status({}) }]).length, 1);
});
