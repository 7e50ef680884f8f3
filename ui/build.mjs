// Bundles the page into one module script, a small first script and one stylesheet, copies the
// HTML and the icon, compiles every catalog once here rather than in the page at every start (each
// language into one file of data, fetched when it is needed: its messages completed from English,
// then from the Chinese sources, and the index of those sources, so that a language needs no other
// file), and reports the size of what the application will serve.
// Every text file also gets a gzip twin (name + ".gz"), which the bridge sends to a browser that
// accepts it: compressed once here rather than at every request. ui/page.cmake lists the same
// kinds of file.
// Usage: node build.mjs [output folder]
import { build } from "esbuild";
import { copyFile, mkdir, readdir, readFile, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { constants, gzipSync } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const outdir = path.resolve(process.argv[2] ?? path.join(here, "dist"));
await mkdir(outdir, { recursive: true });

// The page's own catalog compiler, bundled for this script.
const compiler = await build({
  entryPoints: [path.join(here, "src/i18n/compiled_catalog.ts")],
  bundle: true,
  format: "esm",
  platform: "node",
  write: false,
  logLevel: "warning",
});
const { compileLanguage } = await import(`data:text/javascript;base64,${Buffer.from(compiler.outputFiles[0].text).toString("base64")}`);

const scriptOptions = { bundle: true, target: "es2022", minify: true, legalComments: "none", charset: "utf8", outdir, logLevel: "warning" };
await build({ ...scriptOptions, entryPoints: { app: path.join(here, "src/main.ts") }, format: "esm" });
// The first script: it sends the language read and reads the served language's catalog while
// app.js arrives.
await build({ ...scriptOptions, entryPoints: { start: path.join(here, "src/page_start.ts") }, format: "iife" });
await build({
  entryPoints: { app: path.join(here, "src/styles.css") },
  bundle: true,
  minify: true,
  outdir,
  logLevel: "warning",
});
for (const file of ["index.html", "icon.png"]) {
  await copyFile(path.join(here, "public", file), path.join(outdir, file));
}
const locales = path.join(here, "..", "locales");
await mkdir(path.join(outdir, "locales"), { recursive: true });
const texts = {};
for (const file of (await readdir(locales)).filter((name) => name.endsWith(".ftl"))) {
  texts[file.replace(/\.ftl$/, "")] = await readFile(path.join(locales, file), "utf8");
}
// Fetched and parsed as data, which costs the page less to make ready than the same catalog as a
// module to compile.
for (const id of Object.keys(texts)) {
  const compiled = compileLanguage(id, "zh-Hans", "en", texts);
  if (!compiled) throw new Error(`${id}.ftl: a message is defined twice`);
  await writeFile(path.join(outdir, "locales", `${id}.json`), `${JSON.stringify(compiled)}\n`);
}

const compressed = /\.(html|js|css|json)$/;
const served = [...(await readdir(outdir)), ...(await readdir(path.join(outdir, "locales"))).map((file) => `locales/${file}`)];
for (const file of served.filter((name) => compressed.test(name))) {
  const bytes = await readFile(path.join(outdir, file));
  await writeFile(path.join(outdir, `${file}.gz`), gzipSync(bytes, { level: constants.Z_BEST_COMPRESSION }));
}

const size = async (file) => (await stat(path.join(outdir, file))).size;
const script = await size("app.js");
const style = await size("app.css");
console.log(
  `page bundle: script ${script} bytes (${await size("app.js.gz")} gzip), style ${style} bytes (${await size("app.css.gz")} gzip), total ${script + style} bytes`,
);
