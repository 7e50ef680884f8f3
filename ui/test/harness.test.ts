// The walks' tally: what it ends with decides whether a walk passed.
import { spawnSync } from "node:child_process";
import path from "node:path";
import { describe, expect, it } from "vitest";

const HARNESS = path.resolve(__dirname, "../e2e/harness.mjs");

// Runs `body` with the harness's Tally in a node process of its own (finish() ends the process).
function tally(body: string): { status: number | null; output: string } {
  const script = `import { Tally } from ${JSON.stringify(HARNESS)};\nconst tally = new Tally();\n${body}\ntally.finish();\n`;
  const run = spawnSync(process.execPath, ["--input-type=module", "-e", script], { encoding: "utf8" });
  return { status: run.status, output: `${run.stdout}${run.stderr}` };
}

describe("a walk's tally", () => {
  it.each([
    ["no check at all", "", 1, "FAILED: the walk made no check"],
    ["one passed check", 'tally.check("shown", true);', 0, "1 passed, 0 failed"],
    ["one failed check", 'tally.check("shown", false, "hidden");', 1, "FAILED: shown (hidden)"],
  ])("ends a walk with %s as it should", (_name, body, status, said) => {
    const run = tally(body);
    expect(run.status, run.output).toBe(status);
    expect(run.output).toContain(said);
  });
});
