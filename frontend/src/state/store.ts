// The small observable that every provider's controller builds on: the controller owns the logic
// and its counters, React only subscribes to its published snapshot.

export abstract class Store<Snapshot> {
  #listeners = new Set<() => void>();
  #snapshot: Snapshot | null = null;
  protected disposed = false;

  protected abstract buildSnapshot(): Snapshot;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  readonly getSnapshot = (): Snapshot => {
    if (this.#snapshot === null) this.#snapshot = this.buildSnapshot();
    return this.#snapshot;
  };

  protected publish(): void {
    if (this.disposed) return;
    this.#snapshot = null;
    for (const listener of [...this.#listeners]) listener();
    this.afterPublish();
  }

  protected afterPublish(): void {}

  // The provider's effect calls these; React's strict mode runs an effect twice, so a stopped
  // controller must be able to come back.
  activate(): void {
    this.disposed = false;
  }

  dispose(): void {
    this.disposed = true;
  }
}

// A promise that always resolves, to mark the span of one running task in a set of tasks.
export function runningMark(): { done: Promise<void>; finish: () => void } {
  let finish!: () => void;
  const done = new Promise<void>((resolve) => {
    finish = resolve;
  });
  return { done, finish };
}

export async function waitForAll(tasks: Set<Promise<void>> | Map<unknown, Promise<void>>): Promise<void> {
  while (tasks.size > 0) await Promise.all([...tasks.values()]);
}
