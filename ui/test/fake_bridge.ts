// A bridge whose answers the test gives, one call at a time.

export interface Call {
  name: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class FakeBridge {
  readonly calls: Call[] = [];

  invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.calls.push({ name, args, resolve, reject });
    });
  }

  named(name: string): Call[] {
    return this.calls.filter((call) => call.name === name);
  }
}

// Lets queued promise callbacks run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
