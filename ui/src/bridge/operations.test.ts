import { afterEach, describe, expect, it, vi } from "vitest";
import type { NativeBridge } from "./index";
import { convertFileSrc } from "./files";
import { installExternalLinks } from "./links";
import { openDialog, openExternal, pickFiles } from "./operations";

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

  // The dialog's reply as the native side may send it, and one it never should.
  const choices: Array<[string, unknown, unknown]> = [
    ["nothing chosen", null, { ok: true, value: null }],
    ["one path", "/a", { ok: true, value: "/a" }],
    ["no paths", [], { ok: true, value: [] }],
    ["a list of numbers", [1], { ok: false, error: "command plugin:dialog|open returned an unexpected payload: invalid type: array, expected a path, a list of paths or null" }],
  ];
  for (const [name, reply, result] of choices) {
    it(`reads the dialog's answer: ${name}`, async () => {
      fakeBridge(() => Promise.resolve(reply));
      expect(await openDialog()).toEqual(result);
    });
  }

  // The texts a failure leaves: the picker's names the dialog's own error once; an outside link's
  // names the address only.
  const failures: Array<[string, () => Promise<unknown>, unknown, string | null]> = [
    [
      "the file picker",
      () => pickFiles("Select firmware file", false, false, "Firmware file (*.bin)", ["bin"]),
      { ok: false, error: "file picker failed: no portal answered" },
      null,
    ],
    ["an outside link", () => openExternal("https://example.com/help"), undefined, "could not open https://example.com/help"],
    [
      "an outside link for a new window",
      async () => {
        const remove = installExternalLinks();
        const a = document.createElement("a");
        a.href = "https://example.com/help";
        a.target = "_blank";
        document.body.append(a);
        a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
        await settle();
        remove();
      },
      undefined,
      "could not open https://example.com/help",
    ],
  ];
  for (const [name, call, result, logged] of failures) {
    it(`words the failure of ${name}`, async () => {
      fakeBridge(() => Promise.reject("no portal answered"));
      const errors = vi.spyOn(console, "error").mockImplementation(() => {});
      expect(await call()).toEqual(result);
      expect(errors.mock.calls.map((c) => c[0])).toEqual(logged === null ? [] : [logged]);
    });
  }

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
