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
    await vi.waitFor(() => expect(root.querySelector("h3")?.textContent).toBe("New"));
    expect(root.querySelector("[aria-busy]")).toBeNull();
  });
});
