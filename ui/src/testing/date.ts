// date(1)'s text of a moment in a time zone: what the page's local times are checked against.
import { execFileSync } from "node:child_process";

export function dateText(ms: number, format: string, zone: string): string {
  return execFileSync("date", ["-d", `@${Math.floor(ms / 1000)}`, `+${format}`], { env: { TZ: zone } })
    .toString()
    .trim();
}
