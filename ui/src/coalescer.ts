// Identical reads in flight share one command; a mutation that settles while a read is in flight,
// or the application's announcement that what it reads changed, makes that read start over, so
// nobody sees state older than the mutation or the announcement.

export const READ_TIMEOUT_MS = 15_000;
export const READ_TIMEOUT_TEXT = "状态读取超时，已保留当前显示，请稍后刷新。";

interface Flight {
  revision: number;
  // Announced as changed after it went out.
  stale: boolean;
  promise: Promise<{ ok: true; value: unknown } | { ok: false; error: unknown }>;
}

export class ReadCoalescer {
  private readonly flights = new Map<string, Flight>();
  private revision = 0;

  constructor(private readonly timeoutMs = READ_TIMEOUT_MS) {}

  invalidate(): void {
    this.revision += 1;
  }

  // The reads in flight under the keys `matches` accepts start over; reads from now on go out anew.
  invalidateReads(matches: (key: string) => boolean): void {
    for (const [key, flight] of this.flights) {
      if (!matches(key)) continue;
      flight.stale = true;
      this.flights.delete(key);
    }
  }

  async read<T>(key: string, invoke: () => Promise<T>): Promise<T> {
    const deadline = Date.now() + this.timeoutMs;
    for (;;) {
      let flight = this.flights.get(key);
      if (!flight) {
        const started: Flight = {
          revision: this.revision,
          stale: false,
          promise: Promise.resolve()
            .then(invoke)
            .then(
              (value) => ({ ok: true as const, value }),
              (error: unknown) => ({ ok: false as const, error }),
            )
            .finally(() => {
              if (this.flights.get(key) === started) this.flights.delete(key);
            }),
        };
        this.flights.set(key, started);
        flight = started;
      }
      const outcome = await withDeadline(flight.promise, deadline);
      if (outcome === TIMED_OUT) throw READ_TIMEOUT_TEXT;
      if ((flight.revision === this.revision && !flight.stale) || Date.now() >= deadline) {
        if (!outcome.ok) throw outcome.error;
        return structuredClone(outcome.value) as T;
      }
      // A mutation or an announced change overtook this flight: its answer may predate the
      // change, so read again.
      if (this.flights.get(key) === flight) this.flights.delete(key);
    }
  }
}

const TIMED_OUT = Symbol("timed out");

function withDeadline<T>(promise: Promise<T>, deadline: number): Promise<T | typeof TIMED_OUT> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(TIMED_OUT), Math.max(0, deadline - Date.now()));
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}
