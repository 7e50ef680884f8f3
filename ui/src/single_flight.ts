// One job per name: a caller with the same context shares the running job; one with another
// context waits for it to end (its failure ignored) and then starts its own.

interface Running {
  context: string;
  promise: Promise<unknown>;
}

export class SingleFlight {
  private readonly running = new Map<string, Running>();

  isRunning(name: string): boolean {
    return this.running.has(name);
  }

  async run<T>(name: string, context: string, job: () => Promise<T>): Promise<T> {
    for (;;) {
      const current = this.running.get(name);
      if (!current) break;
      if (current.context === context) return current.promise as Promise<T>;
      await current.promise.catch(() => undefined);
    }
    const entry: Running = { context, promise: Promise.resolve().then(job) };
    this.running.set(name, entry);
    try {
      return (await entry.promise) as T;
    } finally {
      if (this.running.get(name) === entry) this.running.delete(name);
    }
  }
}
