// What the host monitor bar shows for one sample: levels, the CPU sparkline,
// amounts and rates, uptime and the account. No DOM here.
import { currentLocale, type Translate } from "./i18n.js";
import { perLocale } from "./format.js";

/** One sample of the host monitor as the back end sends it. */
export interface ServerStats {
  hostname: string;
  cpuPercent: number | null;
  memUsedKb: number;
  memTotalKb: number;
  txBytesPerSec: number | null;
  rxBytesPerSec: number | null;
  uptimeSecs: number;
  sessions: number;
  cwd: string | null;
  disks: Array<{ mount: string; usedKb: number; totalKb: number }>;
}

export type Level = "ok" | "warn" | "danger";

/** The back end samples every 2 seconds; the sparkline shows the last 40. */
export const CPU_HISTORY = 40;
export const SAMPLE_SECS = 2;
const NONE = "–";

export function level(percent: number): Level {
  if (percent >= 90) return "danger";
  if (percent >= 75) return "warn";
  return "ok";
}

/** Whole percent of a part; 0 when the whole is 0. */
export function percentOf(used: number, total: number): number {
  return total > 0 ? Math.round((100 * used) / total) : 0;
}

/** Appends a sample to the history, dropping the oldest beyond the limit. */
export function pushHistory(history: readonly number[], value: number | null): number[] {
  if (value === null) return [...history];
  return [...history, value].slice(-CPU_HISTORY);
}

/** The top of the sparkline's scale: 1.25 × the highest sample, up to a multiple of 10, within 10..100. */
export function scaleTop(history: readonly number[]): number {
  const highest = history.reduce((a, b) => Math.max(a, b), 0);
  return Math.min(100, Math.max(10, Math.ceil((highest * 1.25) / 10) * 10));
}

/** The sparkline in a 100 × 20 box: the line's points and the filled area closed along the bottom. */
export function sparkline(history: readonly number[]): { line: string; area: string } {
  if (history.length === 0) return { line: "", area: "" };
  const top = scaleTop(history);
  const values = history.length === 1 ? [history[0]!, history[0]!] : history;
  const last = values.length - 1;
  const line = values
    .map((v, i) => `${((i / last) * 100).toFixed(2)},${(2.5 + (1 - Math.min(v, top) / top) * 15).toFixed(2)}`)
    .join(" ");
  return { line, area: `0.00,20.00 ${line} 100.00,20.00` };
}

/** The CPU item's tooltip key and parameters. */
export function cpuTip(history: readonly number[]): { key: string; params: Record<string, number> } {
  if (history.length === 0) return { key: "mon.cpuTip", params: { secs: CPU_HISTORY * SAMPLE_SECS } };
  return { key: "mon.cpuScaleTip", params: { secs: history.length * SAMPLE_SECS, top: scaleTop(history) } };
}

// Every sample of every tab's monitor writes a dozen numbers: one format per
// number of decimals and language, made once.
const fixed = [0, 1, 2].map((digits) =>
  perLocale((locale) => new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits })),
);

/** A number in the language's format with exactly `digits` decimals (0 to 2). */
export function decimal(value: number, digits: 0 | 1 | 2, locale: string = currentLocale()): string {
  return fixed[digits]!(locale).format(value);
}

/** A whole percentage, as the bar writes it: the number and "%". */
export function percentText(percent: number, locale: string = currentLocale()): string {
  return `${decimal(Math.round(percent), 0, locale)}%`;
}

export function cpuText(percent: number | null, locale: string = currentLocale()): string {
  return percent === null ? NONE : percentText(percent, locale);
}

/** kB as GB: one decimal, none above 100 GB. */
export function gigabytes(kb: number, locale: string = currentLocale()): string {
  const gb = kb / 1024 / 1024;
  return `${decimal(gb, gb > 100 ? 0 : 1, locale)} GB`;
}

/** Bytes per second as megabits per second with two decimals. */
export function megabits(bytesPerSec: number | null, locale: string = currentLocale()): string {
  return bytesPerSec === null ? NONE : `${decimal((bytesPerSec * 8) / 1_000_000, 2, locale)} Mb/s`;
}

/** The uptime's text key and count. */
export function uptime(secs: number): { key: string; n: number } {
  if (secs < 3600) return { key: "mon.minutes", n: Math.max(1, Math.round(secs / 60)) };
  if (secs < 48 * 3600) return { key: "mon.hours", n: Math.floor(secs / 3600) };
  return { key: "mon.days", n: Math.floor(secs / 86400) };
}

export function accountText(user: string, sessions: number, locale: string = currentLocale()): string {
  return `${user} (x${decimal(sessions, 0, locale)})`;
}

/** Every text of the bar for one sample, each number in the language's format. */
export interface BarTexts {
  cpu: string;
  cpuTip: string;
  ram: string;
  ramPct: number;
  ramUsedTip: string;
  up: string;
  down: string;
  uptime: string;
  account: string;
  disks: Array<{ text: string; tip: string; pct: number }>;
}

export function barTexts(s: ServerStats, history: readonly number[], user: string, t: Translate, locale: string = currentLocale()): BarTexts {
  const n = (value: number) => decimal(value, 0, locale);
  const tip = cpuTip(history);
  const tipParams = Object.fromEntries(Object.entries(tip.params).map(([k, v]) => [k, n(v)]));
  const ramPct = percentOf(s.memUsedKb, s.memTotalKb);
  const up = uptime(s.uptimeSecs);
  return {
    cpu: cpuText(s.cpuPercent, locale),
    cpuTip: t(tip.key, tipParams),
    ram: `${gigabytes(s.memUsedKb, locale)} / ${gigabytes(s.memTotalKb, locale)}`,
    ramPct,
    ramUsedTip: t("mon.ramUsedTip", { pct: n(ramPct) }),
    up: megabits(s.txBytesPerSec, locale),
    down: megabits(s.rxBytesPerSec, locale),
    uptime: t(up.key, { n: n(up.n) }),
    account: accountText(user, s.sessions, locale),
    disks: s.disks.map((disk) => {
      const pct = percentOf(disk.usedKb, disk.totalKb);
      return {
        text: `${disk.mount}: ${percentText(pct, locale)}`,
        tip: t("mon.diskTip", { mount: disk.mount, used: gigabytes(disk.usedKb, locale), total: gigabytes(disk.totalKb, locale), pct: n(pct) }),
        pct,
      };
    }),
  };
}

/** Reads a sample from a decoded stats frame; anything unusable gives null. */
export function readStats(value: unknown): ServerStats | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  const opt = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : null);
  const disks = Array.isArray(v.disks) ? v.disks : [];
  return {
    hostname: typeof v.hostname === "string" ? v.hostname : "",
    cpuPercent: opt(v.cpuPercent),
    memUsedKb: num(v.memUsedKb),
    memTotalKb: num(v.memTotalKb),
    txBytesPerSec: opt(v.txBytesPerSec),
    rxBytesPerSec: opt(v.rxBytesPerSec),
    uptimeSecs: num(v.uptimeSecs),
    sessions: num(v.sessions),
    cwd: typeof v.cwd === "string" ? v.cwd : null,
    disks: disks
      .filter((d): d is Record<string, unknown> => typeof d === "object" && d !== null)
      .map((d) => ({ mount: typeof d.mount === "string" ? d.mount : "", usedKb: num(d.usedKb), totalKb: num(d.totalKb) })),
  };
}
