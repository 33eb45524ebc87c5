import { afterEach, describe, expect, it, vi } from "vitest";
import type { NativeBridge } from "./index";
import { convertFileSrc } from "./files";
import { installExternalLinks } from "./links";
import { openDialog } from "./operations";

function fakeBridge(answer: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }> = [];
  const bridge: NativeBridge = {
    core: {
      invoke: (cmd, args) => {
        calls.push({ cmd, args });
        return answer(cmd, args);
      },
    },
    event: { listen: () => Promise.resolve(() => {}) },
  };
  window.__CORVANE__ = bridge;
  return calls;
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

describe("desktop operations", () => {
  afterEach(() => {
    delete window.__CORVANE__;
    document.body.innerHTML = "";
    vi.restoreAllMocks();
  });

  it("sends every option of the open dialog", async () => {
    const calls = fakeBridge(() => Promise.resolve(["/a", "/b"]));
    const result = await openDialog({ multiple: true });
    expect(result).toEqual({ ok: true, value: ["/a", "/b"] });
    expect(calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { title: "", multiple: true, directory: false, filters: [] } } },
    ]);
  });

  it("refuses a dialog answer of another shape", async () => {
    fakeBridge(() => Promise.resolve(7));
    const result = await openDialog();
    expect(result).toEqual({
      ok: false,
      error: "command plugin:dialog|open returned an unexpected payload: invalid type: number, expected a path, a list of paths or null",
    });
  });

  const links: Array<{ name: string; href: string; target: string; opened: boolean }> = [
    { name: "web link for a new window", href: "https://example.com/", target: "_blank", opened: true },
    { name: "mail link for a new window", href: "mailto:a@example.com", target: "_blank", opened: true },
    { name: "web link in the same window", href: "https://example.com/", target: "", opened: false },
    { name: "page of the app", href: "corvane://localhost/layout", target: "_blank", opened: false },
  ];
  for (const c of links) {
    it(`hands only outside links to the system: ${c.name}`, async () => {
      const calls = fakeBridge(() => Promise.resolve(null));
      const remove = installExternalLinks();
      const a = document.createElement("a");
      a.href = c.href;
      a.target = c.target;
      a.textContent = "x";
      document.body.append(a);
      a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
      await settle();
      remove();
      expect(calls.map((x) => x.cmd)).toEqual(c.opened ? ["plugin:opener|open_url"] : []);
      if (c.opened) expect(calls[0]?.args).toEqual({ url: c.href });
    });
  }

  it("turns local paths into asset addresses", () => {
    expect(convertFileSrc("/home/u/.local/share/icons/a b#1?.png")).toBe(
      "corvane-asset://localhost/home/u/.local/share/icons/a%20b%231%3F.png",
    );
  });
});
