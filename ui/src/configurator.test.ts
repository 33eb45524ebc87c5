// The configurator's address comes from the build's origins file alone: every page that names it
// follows that file.
import { expect, it, vi } from "vitest";

vi.mock("../../data/vexa/origins.json", () => {
  const origins = { configurator: "https://configurator.example" };
  return { ...origins, default: origins };
});

it("names the configurator by the origins file everywhere", async () => {
  const [{ configuratorOrigin }, { signInCodePage }, { linkPlaceholder }] = await Promise.all([
    import("./App"),
    import("./views/layout/LayoutView"),
    import("./views/flash/FlashView"),
  ]);
  expect([configuratorOrigin, signInCodePage, linkPlaceholder]).toEqual([
    "https://configurator.example",
    "https://configurator.example/account/sign-in-code",
    "https://configurator.example/…",
  ]);
});
