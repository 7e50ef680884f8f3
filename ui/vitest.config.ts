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
  // A loaded machine (the whole suite runs beside builds and browsers) can take seconds for what
  // takes milliseconds alone; the waits inside the tests are bounded on their own.
  test: { include: ["test/**/*.test.ts"], environment: "node", testTimeout: 60_000 },
});
