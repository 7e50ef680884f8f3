// An instant the application sends (RFC 3339 text, or milliseconds) as the user's locale writes a
// date and time; null when it reads as no time.
export function localTime(value: unknown, locale: string, date: "date" | "datetime" = "datetime"): string | null {
  const ms = typeof value === "string" ? Date.parse(value) : typeof value === "number" ? value : NaN;
  if (Number.isNaN(ms)) return null;
  const style = date === "date" ? { dateStyle: "medium" as const } : { dateStyle: "medium" as const, timeStyle: "medium" as const, hour12: false };
  return new Date(ms).toLocaleString(locale, style);
}

// The page's language, which every date and time it shows is written in.
export function pageLocale(): string {
  return (typeof document !== "undefined" && document.documentElement.lang) || "zh-Hans";
}
