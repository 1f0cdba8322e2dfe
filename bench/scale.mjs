// The window at a heavy user's size, side by side with the peer of each
// section in one run: the connection tree at 100, 10,000 and 50,000
// connections; the files panel against `sftp -b` listing the same folder;
// a short and a long chat; idle CPU with 1 and 30 tabs against a bare
// xterm.js page. Each section lives in bench/scale/<name>.mjs and exports
//   run({ buildDir, log }) -> [{ label, value, unit, ratio?, aim?, met? }]
// (value a number, ratio the figure over its peer's or its small size's,
// aim a short text such as "<= 2.0", met true/false when there is an aim).
//   node bench/scale.mjs [section ...]     QARN_BUILD_DIR=build by default
// With no section named, every section found runs, in alphabetical order.
import { existsSync, readdirSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = join(dirname(fileURLToPath(import.meta.url)), "scale");
const buildDir = resolve(process.env.QARN_BUILD_DIR ?? "build");
const known = (existsSync(here) ? readdirSync(here) : []).filter((f) => f.endsWith(".mjs")).map((f) => f.slice(0, -4)).sort();
const wanted = process.argv.slice(2);
for (const name of wanted) {
  if (!known.includes(name)) {
    console.error(`scale: no section "${name}" (sections: ${known.join(", ")})`);
    process.exit(2);
  }
}

const log = (...args) => console.error(...args);
const fmt = (v) => (typeof v === "number" ? (Math.abs(v) >= 100 ? v.toFixed(0) : v.toFixed(2)) : String(v ?? ""));
let failed = false;
for (const name of wanted.length ? wanted : known) {
  const { run } = await import(pathToFileURL(join(here, `${name}.mjs`)).href);
  const load = loadavg()[0].toFixed(1);
  let rows;
  try {
    rows = await run({ buildDir, log });
  } catch (e) {
    console.log(`== ${name}: failed: ${e?.stack ?? e}`);
    failed = true;
    continue;
  }
  console.log(`== ${name} (load ${load} at start, ${loadavg()[0].toFixed(1)} at end)`);
  for (const r of rows) {
    const aim = r.aim === undefined ? "" : `  aim ${r.aim}: ${r.met ? "met" : "NOT met"}`;
    const ratio = r.ratio === undefined ? "" : `  ratio ${fmt(r.ratio)}`;
    console.log(`  ${r.label.padEnd(48)} ${fmt(r.value).padStart(10)} ${r.unit ?? ""}${ratio}${aim}`);
  }
}
process.exit(failed ? 1 : 0);
