import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { commandOutcome } from "../src/bridge";

// Answers /<status>/<outcome header or "-">/<body> exactly as asked.
let server: Server;
let base = "";

beforeAll(async () => {
  server = createServer((request, response) => {
    const [, status, outcome, body] = decodeURIComponent(request.url ?? "").split("/");
    response.statusCode = Number(status);
    if (outcome !== "-") response.setHeader("Quorvine-Outcome", outcome!);
    response.setHeader("Content-Type", "application/json");
    response.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

async function answer(status: number, outcome: string, body: string): Promise<{ ok: boolean; value: unknown }> {
  const response = await fetch(`${base}/${status}/${outcome}/${encodeURIComponent(body)}`);
  return commandOutcome(response).then(
    (value) => ({ ok: true, value }),
    (value: unknown) => ({ ok: false, value }),
  );
}

describe("command answers", () => {
  it.each([
    ["a reply", 200, "ok", '{"version":"1"}', true, { version: "1" }],
    ["a null reply", 200, "ok", "null", true, null],
    ["a rejection with a record", 200, "rejected", '{"code":"STATE_CONFLICT"}', false, { code: "STATE_CONFLICT" }],
    ["a rejection with a text", 200, "rejected", '"该功能尚未在此版本中提供"', false, "该功能尚未在此版本中提供"],
    ["an answer without the header", 200, "-", '{"version":"1"}', false, { version: "1" }],
    ["a refused request", 403, "-", "", false, ""],
    ["an error status even with ok", 500, "ok", "boom", false, "boom"],
  ])("%s", async (_name, status, outcome, body, ok, value) => {
    expect(await answer(status, outcome, body)).toEqual({ ok, value });
  });
});
