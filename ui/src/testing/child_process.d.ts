// The one Node module the tests call (they run under Node; the page's own types stay DOM-only).
declare module "node:child_process" {
  export function execFileSync(file: string, args: readonly string[], options?: { env?: Record<string, string> }): { toString(): string };
}
