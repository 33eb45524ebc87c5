// A list fed by an event stream: each arrival is appended where the list already is, never by copying
// it, and past its limit the oldest items go first. Readers subscribe through `value` (or `version`),
// which changes with every change of the list.
import { signal } from "@preact/signals";

export class GrowingList<T> {
  private readonly list: T[] = [];
  readonly version = signal(0);

  constructor(readonly limit: number = Number.POSITIVE_INFINITY) {}

  // The items, oldest first; reading it inside a component or effect follows the list's changes.
  get value(): readonly T[] {
    void this.version.value;
    return this.list;
  }

  // The items without following them.
  peek(): readonly T[] {
    return this.list;
  }

  get length(): number {
    return this.list.length;
  }

  push(item: T): void {
    this.list.push(item);
    this.trim();
    this.version.value++;
  }

  // Replaces the whole list, as a full read does.
  reset(items: readonly T[]): void {
    this.list.length = 0;
    for (const item of items) this.list.push(item);
    this.trim();
    this.version.value++;
  }

  private trim(): void {
    const excess = this.list.length - this.limit;
    if (excess > 0) this.list.splice(0, excess);
  }
}
