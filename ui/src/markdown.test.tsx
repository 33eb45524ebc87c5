import { render } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Markdown } from "./markdown";
import { ReleaseNotes } from "./releaseNotes";
import { FakeBridge, settle } from "./testing/fake";

afterEach(() => {
  delete window.__CORVANE__;
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("release notes", () => {
  it("draws Markdown as nodes, drops raw HTML and opens links outside", async () => {
    const fake = new FakeBridge({ "plugin:opener|open_url": null }).install();
    const root = document.createElement("div");
    document.body.append(root);
    const notes = "## Fixes\n\n- **Faster** pairing & <b>bold</b>\n- see [notes](https://example.com/n)\n\n<script>alert(1)</script>\n";
    render(<Markdown class="changelog" text={notes} />, root);
    expect(root.querySelector("h4")?.textContent).toBe("Fixes");
    expect(root.querySelector("li strong")?.textContent).toBe("Faster");
    expect(root.querySelector("li")?.textContent).toBe("Faster pairing & bold");
    expect(root.querySelector("script, b")).toBeNull();
    root.querySelector("a")?.click();
    await settle();
    expect(fake.calls).toEqual([{ cmd: "plugin:opener|open_url", args: { url: "https://example.com/n" } }]);
  });

  it("are drawn once the reader, fetched on first show, is there", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    render(<ReleaseNotes text={"# New\n\nText"} />, root);
    expect(root.querySelector(".changelog")?.getAttribute("aria-busy")).toBe("true");
    // The ceiling is for a loaded test machine compiling the reader on its first import.
    await vi.waitFor(() => expect(root.querySelector("h3")?.textContent).toBe("New"), { timeout: 10000 });
    expect(root.querySelector("[aria-busy]")).toBeNull();
  });

  // Which link targets become links; the others stay as their text.
  const targets: Array<[string, boolean]> = [
    ["https://example.com/a", true],
    ["http://example.com/a", true],
    ["mailto:help@example.com", true],
    ["javascript:alert(1)", false],
    ["JavaScript:alert(1)", false],
    ["data:text/html,hi", false],
    ["file:///etc/passwd", false],
    ["corvane://flash?x=1", false],
    ["/settings", false],
  ];
  for (const [href, linked] of targets) {
    it(`a link to ${href} ${linked ? "is" : "is not"} followed`, async () => {
      const fake = new FakeBridge({ "plugin:opener|open_url": null }).install();
      const root = document.createElement("div");
      document.body.append(root);
      render(<Markdown text={`Read [the notes](${href}) first.`} />, root);
      expect(root.textContent).toBe("Read the notes first.");
      expect(root.querySelector("a")?.getAttribute("href") ?? null).toBe(linked ? href : null);
      root.querySelector("a")?.click();
      await settle();
      expect(fake.calls.length).toBe(linked ? 1 : 0);
    });
  }
});
