// Builds the page into dist/: index.html (with its one inline splash script),
// app.js, app.css, the logo and the Inter Variable subsets under fonts/.
//   node build.mjs                  the page
//   node build.mjs --catalogue-keys dist/catalogue-keys.json only
import * as esbuild from "esbuild";
import { mkdir, mkdtemp, readFile, rm, writeFile, copyFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, "dist");
const TARGET = ["es2022", "safari15"];

/** Loads a TypeScript module of the page in node (text tables only: no DOM). */
async function loadModule(entry) {
  const dir = await mkdtemp(join(tmpdir(), "qarn-ui-"));
  try {
    const outfile = join(dir, "module.mjs");
    await esbuild.build({ entryPoints: [join(root, entry)], bundle: true, format: "esm", platform: "node", outfile, logLevel: "error" });
    return await import(pathToFileURL(outfile).href);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

async function catalogueKeys() {
  const { BACKEND_TEXTS } = await loadModule("src/texts/backend.ts");
  const keys = Object.keys(BACKEND_TEXTS.pt).sort();
  await mkdir(dist, { recursive: true });
  await writeFile(join(dist, "catalogue-keys.json"), JSON.stringify(keys, null, 1) + "\n");
  return keys.length;
}

async function page() {
  const { STATUS_TEXTS } = await loadModule("src/texts/status.ts");
  const starting = Object.fromEntries(Object.entries(STATUS_TEXTS).map(([code, map]) => [code, map["splash.starting"]]));
  const template = await readFile(join(root, "index.html"), "utf8");
  if (!template.includes("__SPLASH_TEXTS__")) throw new Error("index.html lost its splash text marker");
  const html = template.replace("__SPLASH_TEXTS__", JSON.stringify(starting));
  const inline = html.match(/<script>[\s\S]*?<\/script>/g) ?? [];
  if (inline.length !== 1) throw new Error(`index.html must hold exactly one inline script, found ${inline.length}`);
  if (/<script(?![^>]*\bsrc=)[^>]*>[\s\S]*?<\/script>/g.exec(html.replace(inline[0], ""))) {
    throw new Error("index.html holds a second inline script");
  }
  if (/\son[a-z]+\s*=/i.test(html)) throw new Error("index.html holds an inline event handler");

  await rm(dist, { recursive: true, force: true });
  await mkdir(dist, { recursive: true });
  await esbuild.build({
    entryPoints: { app: join(root, "src/main.ts") },
    bundle: true,
    format: "iife",
    target: TARGET,
    minify: true,
    sourcemap: false,
    legalComments: "none",
    outdir: dist,
    logLevel: "warning",
  });
  await esbuild.build({
    entryPoints: { app: join(root, "src/styles/app.css") },
    bundle: true,
    target: TARGET,
    minify: true,
    outdir: dist,
    loader: { ".woff2": "file" },
    assetNames: "fonts/[name]",
    logLevel: "warning",
  });
  await writeFile(join(dist, "index.html"), html);
  await copyFile(join(root, "public/logo.svg"), join(dist, "logo.svg"));
  await catalogueKeys();
}

if (process.argv.includes("--catalogue-keys")) {
  const count = await catalogueKeys();
  console.log(`dist/catalogue-keys.json: ${count} keys`);
} else {
  await page();
}
