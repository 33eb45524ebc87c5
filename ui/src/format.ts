// Numbers shown with one decimal, as the native side writes them: the nearest tenth of the exact
// value, and a value exactly halfway between two tenths (6.25) goes to the even tenth (6.2).
export function formatOneDecimal(x: number): string {
  if (!Number.isFinite(x)) return String(x);
  const a = Math.abs(x);
  // Only binary fractions ending in .25 or .75 lie exactly halfway between two tenths.
  const tie = a < 2 ** 48 && Number.isInteger(a * 4) && !Number.isInteger(a * 2);
  if (!tie) return x.toFixed(1);
  const down = Math.floor(a * 10);
  const tenths = down % 2 === 0 ? down : down + 1;
  return `${x < 0 ? "-" : ""}${(tenths / 10).toFixed(1)}`;
}
