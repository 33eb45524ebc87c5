// The desktop operations the page may call besides the application's commands. They are rows of the
// same native command table, refused unless the allow-list names them.
import { invokeCommand, type Result } from "./index";
import type { OpenDialogOptions } from "./generated";

function decodeNull(value: unknown): null | string {
  return value === null ? null : `invalid type: ${typeof value}, expected null`;
}

function decodeChoice(value: unknown): { chosen: string | string[] | null } | string {
  if (value === null || typeof value === "string") return { chosen: value };
  if (Array.isArray(value) && value.every((v) => typeof v === "string")) return { chosen: value as string[] };
  return `invalid type: ${typeof value}, expected a path, a list of paths or null`;
}

export function setAlwaysOnTop(value: boolean): Promise<Result<null> | undefined> {
  return invokeCommand("plugin:window|set_always_on_top", { value }, decodeNull);
}

export function openUrl(url: string): Promise<Result<null> | undefined> {
  return invokeCommand("plugin:opener|open_url", { url }, decodeNull);
}

export async function openDialog(
  options: Partial<OpenDialogOptions> = {},
): Promise<Result<string | string[] | null> | undefined> {
  const full: OpenDialogOptions = {
    title: options.title ?? "",
    multiple: options.multiple ?? false,
    directory: options.directory ?? false,
    filters: options.filters ?? [],
  };
  const result = await invokeCommand("plugin:dialog|open", { options: full }, decodeChoice);
  if (!result || !result.ok) return result;
  return { ok: true, value: result.value.chosen };
}
