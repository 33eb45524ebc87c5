// Number texts shared by the views.

/**
 * A number with exactly one decimal, as the native side's "{:.1}" writes it:
 * the exact binary value is rounded to the nearest tenth and an exact tie goes
 * to the even digit, so 6.25 gives "6.2" and 6.75 gives "6.8" (0.35 is not a
 * tie: its double lies below, giving "0.3"). Not-a-number and infinities keep
 * their usual texts.
 */
export function formatOneDecimal(x: number): string {
  if (!Number.isFinite(x)) return String(x);
  // An exact tie at the second decimal is j/4 with j odd (x.25 or x.75);
  // multiplying by 4 is exact, so the test is too.
  const q = x * 4;
  if (Number.isInteger(q) && q % 2 !== 0) {
    const tenths = x * 10; // x.25 → ….5 exactly
    const down = Math.floor(tenths);
    const even = down % 2 === 0 ? down : down + 1;
    const sign = x < 0 ? "-" : "";
    const a = Math.abs(even);
    return `${sign}${Math.floor(a / 10)}.${a % 10}`;
  }
  return x.toFixed(1);
}

/** A share as "{:.1}%". */
export function formatPercent(x: number): string {
  return `${formatOneDecimal(x)}%`;
}
