// Bundles the page into one module script and one stylesheet, copies the HTML, the icon and the
// catalogs fetched when their language is chosen (all but the Chinese sources, which are in the
// script), and reports the size of what the application will serve.
// Usage: node build.mjs [output folder]
import { build } from "esbuild";
import { copyFile, mkdir, readdir, stat } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const outdir = path.resolve(process.argv[2] ?? path.join(here, "dist"));
await mkdir(outdir, { recursive: true });

await build({
  entryPoints: { app: path.join(here, "src/main.ts") },
  bundle: true,
  format: "esm",
  target: "es2022",
  minify: true,
  legalComments: "none",
  loader: { ".ftl": "text" },
  charset: "utf8",
  outdir,
  logLevel: "warning",
});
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
for (const file of await readdir(locales)) {
  if (file.endsWith(".ftl") && file !== "zh-Hans.ftl") await copyFile(path.join(locales, file), path.join(outdir, "locales", file));
}

const size = async (file) => (await stat(path.join(outdir, file))).size;
const script = await size("app.js");
const style = await size("app.css");
console.log(`page bundle: script ${script} bytes, style ${style} bytes, total ${script + style} bytes`);
