// Where the counts of one layout revision live: the desktop app's store through its commands, or the
// browser's local storage when the page runs without the desktop app.
import { errorText, hasBridge } from "../../bridge";
import * as cmd from "../../bridge/commands";
import { boxed } from "../../bridge/decode";
import { heatmapRecord } from "../../bridge/payloads";

export interface HeatKey {
  layoutId: string;
  revisionId: string;
}

export interface StoredCounts {
  enabled: boolean;
  layers: number[][];
}

export function storageKey(key: HeatKey): string {
  return `corvane.heatmap.${key.layoutId}.${key.revisionId}`;
}

function readBrowser(key: HeatKey): StoredCounts {
  const empty = { enabled: false, layers: [] };
  let text: string | null;
  try {
    text = localStorage.getItem(storageKey(key));
  } catch (error) {
    console.error(`ignoring an unreadable stored heatmap: ${errorText(error)}`);
    return empty;
  }
  if (text === null) return empty;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    console.error(`ignoring an unreadable stored heatmap: ${errorText(error)}`);
    return empty;
  }
  const decoded = boxed(heatmapRecord)(value);
  if (typeof decoded === "string") {
    console.error(`ignoring an unreadable stored heatmap: ${decoded}`);
    return empty;
  }
  return { enabled: decoded.value.enabled, layers: decoded.value.heatmap?.layers ?? [] };
}

// The stored counts of a revision; a failed read leaves them empty (the command already logged it).
export async function loadCounts(key: HeatKey): Promise<StoredCounts> {
  if (!hasBridge()) return readBrowser(key);
  const reply = await cmd.getHeatmap(key.layoutId, key.revisionId);
  if (!reply) return { enabled: false, layers: [] };
  return { enabled: reply.enabled, layers: reply.heatmap?.layers ?? [] };
}

// Writes the counts; answers whether they were stored.
export async function storeCounts(key: HeatKey, counts: StoredCounts): Promise<boolean> {
  const record = { enabled: counts.enabled, heatmap: { layers: counts.layers } };
  if (hasBridge()) return (await cmd.putHeatmap(key.layoutId, key.revisionId, record)) !== undefined;
  try {
    localStorage.setItem(storageKey(key), JSON.stringify(record));
  } catch (error) {
    console.error(`could not store the heatmap: ${errorText(error)}`);
    return false;
  }
  return true;
}
