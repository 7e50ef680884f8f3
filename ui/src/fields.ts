// Reading fields of the application's records, which the page takes as they come.

export type Row = Record<string, unknown>;

export function field(value: unknown, name: string): unknown {
  return value && typeof value === "object" ? (value as Row)[name] : undefined;
}

// A string field, or "" for anything else.
export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}
