// Small decoders for the values the native side sends. Each one checks an `unknown` and either
// returns the typed value or a complaint naming where the value went wrong; no value is cast.

export type Decoder<T> = (value: unknown, at: string) => T;

class Mismatch extends Error {}

function fail(at: string, what: string): never {
  throw new Mismatch(at ? `${at}: ${what}` : what);
}

function kindOf(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Runs a decoder: the value in a box (a text reply stays apart from a complaint), or the complaint.
export function boxed<T>(decoder: Decoder<T>): (value: unknown) => { value: T } | string {
  return (value) => {
    try {
      return { value: decoder(value, "") };
    } catch (error) {
      if (error instanceof Mismatch) return error.message;
      throw error;
    }
  };
}

// Runs a decoder whose value is never a text: the value, or the complaint as text.
export function run<T>(decoder: Decoder<T>): (value: unknown) => T | string {
  return (value) => {
    try {
      return decoder(value, "");
    } catch (error) {
      if (error instanceof Mismatch) return error.message;
      throw error;
    }
  };
}

export const str: Decoder<string> = (v, at) =>
  typeof v === "string" ? v : fail(at, `invalid type: ${kindOf(v)}, expected a string`);

export const bool: Decoder<boolean> = (v, at) =>
  typeof v === "boolean" ? v : fail(at, `invalid type: ${kindOf(v)}, expected a boolean`);

export const num: Decoder<number> = (v, at) =>
  typeof v === "number" && Number.isFinite(v) ? v : fail(at, `invalid type: ${kindOf(v)}, expected a number`);

function unsigned(bits: number): Decoder<number> {
  const max = 2 ** bits - 1;
  return (v, at) => {
    const n = num(v, at);
    if (!Number.isInteger(n) || n < 0 || n > max) fail(at, `invalid value: ${n}, expected u${bits}`);
    return n;
  };
}

export const u8 = unsigned(8);
export const u16 = unsigned(16);
export const u32 = unsigned(32);
export const u64: Decoder<number> = (v, at) => {
  const n = num(v, at);
  if (!Number.isInteger(n) || n < 0) fail(at, `invalid value: ${n}, expected u64`);
  return n;
};

export const nul: Decoder<null> = (v, at) => (v === null ? null : fail(at, `invalid type: ${kindOf(v)}, expected null`));

// Any value at all: replies whose contents the page does not read.
export const any: Decoder<unknown> = (v) => v;

// The first of `decoders` that takes the value; `expected` names them all in the complaint.
export function oneOf<T>(expected: string, ...decoders: Array<Decoder<T>>): Decoder<T> {
  return (v, at) => {
    for (const decoder of decoders) {
      try {
        return decoder(v, at);
      } catch (error) {
        if (!(error instanceof Mismatch)) throw error;
      }
    }
    return fail(at, `invalid type: ${kindOf(v)}, expected ${expected}`);
  };
}

// Null, or absent as an object's key, both read as null.
export function opt<T>(inner: Decoder<T>): Decoder<T | null> {
  return (v, at) => (v === null || v === undefined ? null : inner(v, at));
}

export function arr<T>(item: Decoder<T>): Decoder<T[]> {
  return (v, at) => {
    if (!Array.isArray(v)) fail(at, `invalid type: ${kindOf(v)}, expected an array`);
    return v.map((x, i) => item(x, `${at}[${i}]`));
  };
}

// A two-element array, each element with its own decoder.
export function pair<A, B>(first: Decoder<A>, second: Decoder<B>): Decoder<[A, B]> {
  return (v, at) => {
    if (!Array.isArray(v) || v.length !== 2) fail(at, `invalid type: ${kindOf(v)}, expected an array of two`);
    return [first(v[0], `${at}[0]`), second(v[1], `${at}[1]`)];
  };
}

export function literal<const T extends string>(...names: T[]): Decoder<T> {
  return (v, at) => {
    const s = str(v, at);
    for (const name of names) if (name === s) return name;
    return fail(at, `unknown variant "${s}", expected one of ${names.join(", ")}`);
  };
}

type Fields<T> = { [K in keyof T]-?: Decoder<T[K]> };

// An object read key by key; keys it does not declare are ignored.
export function obj<T>(fields: Fields<T>): Decoder<T> {
  return (v, at) => {
    if (!isRecord(v)) fail(at, `invalid type: ${kindOf(v)}, expected an object`);
    const out: Partial<T> = {};
    for (const key of Object.keys(fields) as Array<keyof T & string>) {
      out[key] = fields[key](v[key], at ? `${at}.${key}` : key);
    }
    return out as T;
  };
}

// Externally tagged enumerations: a variant without data is its name as text, a variant with data an
// object whose one key is the name.
type Variant<Tag extends string, Data> = { kind: Tag; data: Data };

export function tagged<Units extends string, Datas extends Record<string, unknown>>(
  units: readonly Units[],
  datas: { [K in keyof Datas]: Decoder<Datas[K]> },
): Decoder<{ kind: Units } | { [K in keyof Datas & string]: Variant<K, Datas[K]> }[keyof Datas & string]> {
  return (v, at) => {
    if (typeof v === "string") {
      for (const u of units) if (u === v) return { kind: u };
      if (Object.hasOwn(datas, v)) fail(at, `variant "${v}" needs its data`);
      return fail(at, `unknown variant "${v}"`);
    }
    if (!isRecord(v)) fail(at, `invalid type: ${kindOf(v)}, expected a variant`);
    const keys = Object.keys(v);
    if (keys.length !== 1) fail(at, `expected one variant key, found ${keys.length}`);
    const tag = keys[0] ?? "";
    if (!Object.hasOwn(datas, tag)) return fail(at, `unknown variant "${tag}"`);
    const decoder = (datas as Record<string, Decoder<unknown>>)[tag];
    if (!decoder) return fail(at, `unknown variant "${tag}"`);
    const data = decoder(v[tag], at ? `${at}.${tag}` : tag);
    return { kind: tag, data } as { [K in keyof Datas & string]: Variant<K, Datas[K]> }[keyof Datas & string];
  };
}
