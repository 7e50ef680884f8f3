import { defineConfig } from "vitest/config";

// The catalogs are imported as text, as the page's bundler does.
export default defineConfig({
  plugins: [
    {
      name: "ftl-as-text",
      transform(code, id) {
        return id.endsWith(".ftl") ? { code: `export default ${JSON.stringify(code)};`, map: null } : null;
      },
    },
  ],
  test: { include: ["test/**/*.test.ts"], environment: "node" },
});
