// The table of flash links that the native link reader is tested on (tests/fixtures/flash_links.json):
// the page's reading of links will take the same rows, so their form is checked here.
import { describe, expect, it } from "vitest";

const files: Record<string, unknown> = import.meta.glob("../../tests/fixtures/flash_links.json", {
  eager: true,
  import: "default",
});
const table = files["../../tests/fixtures/flash_links.json"] as { links: unknown[] };

const geometries = ["skelmir-qv", "skelmir-qv-st", "fennic-qv", "quarrender", "pellion", "wireless-pellion", "tarnwick"];
const kinds = ["TooLong", "WrongScheme", "WrongHost", "MalformedQuery", "Missing", "Repeated", "UnknownGeometry", "Invalid"];
const keyed = ["Missing", "Repeated", "Invalid"];
const id = /^[A-Za-z0-9_-]{1,64}$/;

describe("flash link table", () => {
  it("holds links with either an answer or an error", () => {
    expect(table.links.length).toBeGreaterThanOrEqual(25);
    for (const row of table.links as Array<Record<string, any>>) {
      expect(typeof row.link).toBe("string");
      expect("ok" in row !== "error" in row).toBe(true);
      if (row.ok) {
        expect(Object.keys(row.ok).sort()).toEqual(["geometry", "layout", "revision"]);
        expect(geometries).toContain(row.ok.geometry);
        expect(row.ok.layout).toMatch(id);
        expect(row.ok.revision).toMatch(id);
      } else {
        expect(kinds).toContain(row.error.kind);
        expect("key" in row.error).toBe(keyed.includes(row.error.kind));
        if (keyed.includes(row.error.kind)) expect(["geometry", "layout", "revision"]).toContain(row.error.key);
        expect(typeof row.error.text).toBe("string");
      }
    }
  });

  it("counts the length limit in UTF-8 bytes", () => {
    const bytes = (text: string) => new TextEncoder().encode(text).length;
    const rows = table.links as Array<{ link: string; ok?: unknown; error?: { kind: string } }>;
    const long = rows.filter((r) => bytes(r.link) > 512);
    expect(long.length).toBeGreaterThan(0);
    for (const r of long) expect(r.error?.kind).toBe("TooLong");
    expect(long.some((r) => r.link.length <= 512)).toBe(true);
    expect(rows.some((r) => bytes(r.link) === 512 && r.ok)).toBe(true);
  });
});
