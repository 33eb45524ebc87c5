import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "./App";
import type { NativeBridge } from "./bridge";

function fakeBridge(answer: (cmd: string) => Promise<unknown>): NativeBridge {
  return {
    core: { invoke: (cmd) => answer(cmd) },
    event: { listen: () => Promise.resolve(() => {}) },
  };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

describe("placeholder page", () => {
  afterEach(() => {
    delete window.__CORVANE__;
    document.body.innerHTML = "";
  });

  const cases: Array<{ name: string; bridge?: NativeBridge; kind: string; text: string }> = [
    { name: "browser without bridge", kind: "browser", text: "Running in a browser: the desktop app is not connected." },
    {
      name: "answered command",
      bridge: fakeBridge((cmd) => (cmd === "app_version" ? Promise.resolve("2.1.1") : Promise.reject("no"))),
      kind: "answer",
      text: "Version 2.1.1",
    },
    {
      name: "rejected command",
      bridge: fakeBridge(() => Promise.reject("Command app_version not found")),
      kind: "error",
      text: "command app_version failed: Command app_version not found",
    },
    {
      name: "reply of the wrong type",
      bridge: fakeBridge(() => Promise.resolve(7)),
      kind: "error",
      text: "command app_version returned an unexpected payload: invalid type: number, expected a string",
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      if (c.bridge) window.__CORVANE__ = c.bridge;
      const root = document.createElement("div");
      document.body.append(root);
      render(<App />, root);
      await settle();
      expect(root.querySelector("[data-testid=title]")?.textContent).toBe("Corvane");
      const status = root.querySelector("[data-testid=status]");
      expect(status?.getAttribute("data-kind")).toBe(c.kind);
      expect(status?.textContent).toBe(c.text);
    });
  }
});
