import { signal } from "@preact/signals";
import { describe, expect, it } from "vitest";
import { run } from "../../bridge/decode";
import type { Layout } from "../../bridge/generated";
import { keyDataDocument, layout as layoutDecoder } from "../../bridge/payloads";
import { modelGeometry } from "../../drawing/geometry";
import { fixture } from "../../testing/fake";
import { indexKeyData } from "../layout/records";
import type { LayoutStore } from "../layout/store";
import { heatLayoutOf } from "./legends";

describe("heat map legends", () => {
  it("name each key by what the live layout draws on it, per layer", () => {
    const decoded = run(layoutDecoder)(fixture("layout_sample"));
    if (typeof decoded === "string") throw new Error(decoded);
    const layout = signal<Layout | null>(decoded);
    const keyData = run(keyDataDocument)(fixture("key_data_layout"));
    if (typeof keyData === "string") throw new Error(keyData);
    const index = signal(indexKeyData(keyData));
    const store = { layout, geometry: signal(modelGeometry("Pellion")), index } as unknown as LayoutStore;
    const heat = heatLayoutOf(store, "linux");
    expect(heat?.titles).toEqual(["Base", "Nav", "Sym"]);
    expect(heat?.names[0]?.[0]).toBe("A");
    expect(heat?.names).toHaveLength(3);
    expect(heat?.views?.[0]).toHaveLength(52);
    layout.value = null;
    expect(heatLayoutOf(store, "linux")).toBeNull();
  });
});
