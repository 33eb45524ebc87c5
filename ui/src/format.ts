// Number and time texts shared by the views: numbers as the native side writes them, times in the
// computer's own zone.

/**
 * A number with exactly `digits` decimals, as the native side's "{:.N}" writes it: the exact binary
 * value is rounded to the nearest step and an exact tie goes to the even digit, so 6.25 gives "6.2"
 * and 6.75 gives "6.8" with one decimal, 0.125 gives "0.12" with two (0.35 is not a tie: its double
 * lies below, giving "0.3"). Not-a-number and infinities keep their usual texts.
 */
export function formatFixed(x: number, digits: number): string {
  if (!Number.isFinite(x)) return String(x);
  // A double is an exact tie at `digits` decimals when x·2^(digits+1) is an odd integer (the 5s of
  // the decimal step must divide the numerator); scaling by a power of two is exact, so the test is.
  const q = x * 2 ** (digits + 1);
  if (Number.isInteger(q) && q % 2 !== 0) {
    const scale = 10 ** digits;
    const steps = x * scale; // exact: q·5^digits / 2
    const down = Math.floor(steps);
    const even = down % 2 === 0 ? down : down + 1;
    const sign = x < 0 ? "-" : "";
    const a = Math.abs(even);
    const fraction = digits > 0 ? `.${String(a % scale).padStart(digits, "0")}` : "";
    return `${sign}${Math.floor(a / scale)}${fraction}`;
  }
  return x.toFixed(digits);
}

/** A number with one decimal, "{:.1}". */
export function formatOneDecimal(x: number): string {
  return formatFixed(x, 1);
}

/** A share as "{:.1}%". */
export function formatPercent(x: number): string {
  return `${formatOneDecimal(x)}%`;
}

const two = (n: number) => String(n).padStart(2, "0");
const asDate = (at: Date | number) => (typeof at === "number" ? new Date(at) : at);

/** The local day, "2026-07-01". */
export function localDate(at: Date | number): string {
  const d = asDate(at);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** The local time of day, "09:30:05". */
export function localClock(at: Date | number): string {
  const d = asDate(at);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** The local day and time, "2026-07-01 09:30:05". */
export function localStamp(at: Date | number): string {
  return `${localDate(at)} ${localClock(at)}`;
}

/** The zone's offset from UTC at that moment, "+02:00", "-02:30". */
export function localZone(at: Date | number): string {
  const offset = -asDate(at).getTimezoneOffset();
  const abs = Math.abs(offset);
  return `${offset < 0 ? "-" : "+"}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
}
