// Numbers and lists inside the page's sentences, written as the page's format locale writes them:
// each a Fluent number, so that a message chooses its variant by the count's plural category (a
// verb agreeing with a list of names too).

import { FluentNumber } from "@fluent/bundle";

// The application joins a list of names (network services, say) with this mark, as Chinese does.
export const NAME_SEPARATOR = "、";

const formats = new Map<string, Intl.NumberFormat>();
const lists = new Map<string, Intl.ListFormat>();

function numberFormat(locale: string, digits: number | null): Intl.NumberFormat {
  const key = `${locale}\u0000${digits ?? ""}`;
  let format = formats.get(key);
  if (!format) {
    // No grouping: a count next to its words reads the same, and a port or a process id written
    // with one would no longer be itself.
    const options: Intl.NumberFormatOptions = digits === null ? { useGrouping: false, maximumFractionDigits: 20 } : { useGrouping: false, minimumFractionDigits: digits, maximumFractionDigits: digits };
    format = new Intl.NumberFormat(locale, options);
    formats.set(key, format);
  }
  return format;
}

// A number as the locale writes it, with `digits` decimals when given, as many as it has otherwise.
export function formatNumber(value: number, locale: string, digits: number | null = null): string {
  return numberFormat(locale, digits).format(value);
}

// Names joined as the locale joins a list ("A, B and C"), each isolated so that a name written in
// another direction keeps its place; one name alone as it is.
export function formatNames(names: readonly string[], locale: string): string {
  if (names.length < 2) return names[0] ?? "";
  let format = lists.get(locale);
  if (!format) lists.set(locale, (format = new Intl.ListFormat(locale, { style: "long", type: "conjunction" })));
  return format.format(names.map((name) => `\u2068${name}\u2069`));
}

// A number the page rounds to `digits` decimals (a score): written with exactly that many, and its
// plural category chosen as such ("1.0" is not "1").
export class Fixed {
  constructor(
    readonly value: number,
    readonly digits: number,
  ) {}
}

// A number taken from a text the application wrote: it chooses a variant by its value and is
// written in the locale with the decimals it came with. Digits that are not a plain amount (a
// leading zero, more than a double holds) stay as written.
export class WrittenNumber extends FluentNumber {
  private readonly digits: number;

  constructor(
    readonly written: string,
    private readonly locale: string,
  ) {
    const digits = written.split(".")[1]?.length ?? 0;
    super(Number(written), { minimumFractionDigits: digits, maximumFractionDigits: digits });
    this.digits = digits;
  }

  toString(): string {
    const whole = this.written.replace(/^-/, "").split(".")[0]!;
    if ((whole.length > 1 && whole.startsWith("0")) || !Number.isSafeInteger(Number(whole))) return this.written;
    return formatNumber(this.value, this.locale, this.digits);
  }
}

// Names the application joined with its separator: the list as the locale writes it, counted by
// its length for the message's variant.
export class NameList extends FluentNumber {
  constructor(
    readonly names: readonly string[],
    private readonly locale: string,
  ) {
    super(names.length);
  }

  toString(): string {
    return formatNames(this.names, this.locale);
  }
}

// Splits the application's joined names; empty pieces (a stray separator) are dropped.
export function splitNames(joined: string): string[] {
  return joined.split(NAME_SEPARATOR).map((name) => name.trim()).filter(Boolean);
}
