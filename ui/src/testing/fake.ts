// A stand-in for the desktop's bridge object in tests: commands answer from a table of replies in
// the native JSON forms, events are pushed by the test, and every call is recorded in order.
import type { EventObject, NativeBridge } from "../bridge";

const fixtures: Record<string, unknown> = import.meta.glob("../../../tests/fixtures/payloads/*.json", {
  eager: true,
  import: "default",
});

export type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

export class Rejection {
  constructor(readonly error: string) {}
}

export function fixture(name: string): unknown {
  const value = fixtures[`../../../tests/fixtures/payloads/${name}.json`];
  if (value === undefined) throw new Error(`no fixture ${name}`);
  return structuredClone(value);
}

export class FakeBridge {
  readonly log: string[] = [];
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }> = [];
  private readonly handlers = new Map<string, Array<(e: EventObject) => void>>();
  private seq = 0;
  // Replies still waiting for the test to release them, by command.
  private readonly held = new Map<string, Array<() => void>>();
  readonly holding = new Set<string>();

  constructor(public answers: Record<string, Answer> = {}) {}

  install(): this {
    const bridge: NativeBridge = {
      core: { invoke: (cmd, args) => this.invoke(cmd, args) },
      event: {
        listen: (event, handler) => {
          this.log.push(`listen ${event}`);
          const list = this.handlers.get(event) ?? [];
          list.push(handler);
          this.handlers.set(event, list);
          return Promise.resolve(() => {});
        },
      },
    };
    window.__CORVANE__ = bridge;
    return this;
  }

  private invoke(cmd: string, args: Record<string, unknown> | undefined): Promise<unknown> {
    this.log.push(`invoke ${cmd}`);
    this.calls.push({ cmd, args });
    // The reply is taken when it is let go, so a test can change it while it is held.
    const reply = () => {
      const answer = this.answers[cmd];
      if (answer === undefined) return Promise.reject(`${cmd} is not available in this build`);
      const value = typeof answer === "function" ? (answer as (a: typeof args) => unknown)(args) : answer;
      return value instanceof Rejection ? Promise.reject(value.error) : Promise.resolve(value);
    };
    if (!this.holding.has(cmd)) return reply();
    return new Promise((resolve, reject) => {
      const list = this.held.get(cmd) ?? [];
      list.push(() => void reply().then(resolve, reject));
      this.held.set(cmd, list);
    });
  }

  // Lets the oldest (or, with `last`, the newest) held reply of a command go.
  release(cmd: string, last = false): void {
    const list = this.held.get(cmd) ?? [];
    const next = last ? list.pop() : list.shift();
    next?.();
  }

  emit(event: string, payload: unknown): void {
    this.emitRaw(event, { event, id: ++this.seq, payload });
  }

  emitRaw(event: string, object: EventObject): void {
    for (const h of this.handlers.get(event) ?? []) h(object);
  }

  sent(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

export async function settle(rounds = 8): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
