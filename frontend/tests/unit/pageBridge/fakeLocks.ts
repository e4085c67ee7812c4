// A lock manager as the Web Locks API gives one to all tabs of an origin: exclusive locks by
// name, granted in the order asked, held until the callback's promise settles.
export class FakeLocks {
  private held = new Set<string>();
  // Each lock let go, by name, in the order let go.
  readonly released: string[] = [];
  private queues = new Map<string, (() => void)[]>();

  request(name: string, callback: () => unknown): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const run = () => {
        this.held.add(name);
        Promise.resolve()
          .then(callback)
          .then(
            (value) => {
              this.release(name);
              resolve(value);
            },
            (error) => {
              this.release(name);
              reject(error);
            },
          );
      };
      if (!this.held.has(name)) run();
      else {
        const queue = this.queues.get(name) ?? [];
        queue.push(run);
        this.queues.set(name, queue);
      }
    });
  }

  query(): Promise<{ held: { name: string }[]; pending: { name: string }[] }> {
    const pending = Array.from(this.queues).flatMap(([name, queue]) => queue.map(() => ({ name })));
    return Promise.resolve({ held: Array.from(this.held, (name) => ({ name })), pending });
  }

  names(): string[] {
    return Array.from(this.held).sort();
  }

  private release(name: string) {
    this.held.delete(name);
    this.released.push(name);
    const next = this.queues.get(name)?.shift();
    if (next) next();
  }
}
