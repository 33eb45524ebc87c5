/*
 * Encodes and decodes CBOR values. A Reader walks a byte span with one position, reading an item
 * recursively; decode reads a single item at depth 1 and refuses any bytes after it. Decoding
 * drops tags, joins indefinite strings and containers into definite values, and keeps the first of
 * a repeated map key. The owed_ count lets containers reserve only as many slots as the bytes left
 * could fill. encode_to always writes definite lengths, with the smallest argument width, and
 * writes doubles in eight bytes.
 */
#include "dorn/smp/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace dorn::smp::cbor {

namespace {

// The major type is the top three bits of an item's first byte and the additional information the
// low five; the break byte 0xFF is major 7 with information 31.
enum Major : uint8_t { kUnsigned = 0, kNegative = 1, kByteString = 2, kTextString = 3, kArray = 4, kMap = 5, kTag = 6, kSimple = 7 };
constexpr uint8_t kIndefinite = 31;
constexpr uint8_t kBreak = 0xFF;

// Writes an item's first byte and argument big-endian. For example, an array of 500 has m = 0x80
// and needs two bytes, so the output is 0x99 0x01 0xF4.
void head(Bytes& out, Major major, uint64_t n) {
  const auto m = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(m | n));
    return;
  }
  int size = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<uint8_t>(m | (size == 1 ? 24 : size == 2 ? 25 : size == 4 ? 26 : 27)));
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// Reads one item off the front of `in`.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  // `depth` counts the containers this item is in, itself included when it is one.
  std::expected<Value, std::string> item(size_t depth) {
    auto first = byte();
    if (!first) return std::unexpected(first.error());
    // Tags are dropped and their item kept; they do not nest anything.
    while ((*first >> 5) == kTag && (*first & 0x1F) != kIndefinite) {
      // The tag number is read only to step over its bytes; a tag may be followed by another tag,
      // and a truncated one still fails.
      if (auto tag = argument(*first & 0x1F); !tag) return std::unexpected(tag.error());
      first = byte();
      if (!first) return std::unexpected(first.error());
    }
    const auto major = static_cast<Major>(*first >> 5);
    const uint8_t info = *first & 0x1F;
    // Checked before the indefinite branch, so it limits indefinite arrays and maps as well;
    // decode starts at depth 1, so a top-level container is level 1.
    if ((major == kArray || major == kMap) && depth > kMaxDepth)
      return fail(fmt::format("nested deeper than {} levels", kMaxDepth));
    if (info == kIndefinite) return indefinite(major, depth, *first);
    auto n = argument(info);
    if (!n) return std::unexpected(n.error());
    switch (major) {
      case kUnsigned: return Value(*n);
      case kNegative: return Value(Negative{*n});
      case kByteString: {
        auto s = string_bytes(*n);
        if (!s) return std::unexpected(s.error());
        return Value(Bytes(s->begin(), s->end()));
      }
      case kTextString: {
        auto s = string_bytes(*n);
        if (!s) return std::unexpected(s.error());
        return Value(std::string(s->begin(), s->end()));
      }
      case kArray: {
        // Each element takes at least a byte: a count past what is left cannot be met.
        if (*n > left()) return fail("array longer than the bytes left");
        Array a;
        // With 1000 bytes left but 990 owed to enclosing containers, a count of 1000 passes the
        // check above yet reserves only 10 slots.
        a.reserve(std::min(static_cast<size_t>(*n), room()));
        const size_t owed = owed_;
        for (uint64_t i = 0; i < *n; ++i) {
          // Element i owes one byte for each sibling after it: for three elements, the outer owed
          // plus 2, then plus 1, then plus 0.
          owed_ = owed + static_cast<size_t>(*n - 1 - i);
          auto e = item(depth + 1);
          if (!e) return e;
          a.push_back(std::move(*e));
        }
        owed_ = owed;
        return Value(std::move(a));
      }
      case kMap: {
        // Each entry takes at least two bytes, a key and a value.
        if (*n > left() / 2) return fail("map longer than the bytes left");
        Map m;
        m.reserve(std::min(static_cast<size_t>(*n), room() / 2));
        const size_t owed = owed_;
        for (uint64_t i = 0; i < *n; ++i) {
          owed_ = owed + 2 * static_cast<size_t>(*n - 1 - i);
          if (auto r = entry(m, depth); !r) return std::unexpected(r.error());
        }
        owed_ = owed;
        return Value(std::move(m));
      }
      // Never reached: the loop above consumes every definite tag, and an indefinite one has
      // already gone to indefinite.
      case kTag: break;  // dropped above
      case kSimple: return simple(info, *n);
    }
    return fail("unknown major type");
  }

  size_t left() const { return in_.size() - pos_; }

 private:
  // The bytes left that the containers around the item being read do not need for their own
  // items still to come (each item takes at least one byte). What a container reserves fits in
  // these, so the open containers together never reserve more slots than the reply has bytes.
  size_t room() const { return left() > owed_ ? left() - owed_ : 0; }

  static std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

  std::expected<uint8_t, std::string> byte() {
    if (pos_ >= in_.size()) return fail("the item ends early");
    return in_[pos_++];
  }

  // Information 24 to 27 means 1, 2, 4 or 8 following bytes, big-endian; information 26 reads four
  // bytes.
  std::expected<uint64_t, std::string> argument(uint8_t info) {
    if (info < 24) return info;
    if (info > 27) return fail(fmt::format("reserved additional information {}", info));
    const size_t size = size_t{1} << (info - 24);
    if (size > left()) return fail("the item ends early");
    uint64_t n = 0;
    for (size_t i = 0; i < size; ++i) n = (n << 8) | in_[pos_++];
    return n;
  }

  // Checks the size limit before the bytes left, and returns a view into the input that callers
  // copy.
  std::expected<std::span<const uint8_t>, std::string> string_bytes(uint64_t n) {
    if (n > kMaxString) return fail(fmt::format("a string of {} bytes, over {}", n, kMaxString));
    if (n > left()) return fail("a string longer than the bytes left");
    auto s = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

  // Consumes the byte only when it is a break; at the end of input it returns false, so callers
  // meet their own end-of-input error.
  bool at_break() {
    if (pos_ < in_.size() && in_[pos_] == kBreak) {
      ++pos_;
      return true;
    }
    return false;
  }

  // While the key is read, one byte is owed for its value; the value itself is read with only the
  // outer debt. Both are read before the duplicate check, so a repeated key's value must still
  // decode and its bytes are consumed.
  std::expected<void, std::string> entry(Map& m, size_t depth) {
    const size_t owed = owed_;
    ++owed_;  // the value after the key
    auto key = item(depth + 1);
    owed_ = owed;
    if (!key) return std::unexpected(key.error());
    auto value = item(depth + 1);
    if (!value) return std::unexpected(value.error());
    for (const auto& [k, v] : m)
      if (k == *key) return {};  // the first of a repeated key counts
    m.emplace_back(std::move(*key), std::move(*value));
    return {};
  }

  // Called with `first` already consumed and its information 31.
  std::expected<Value, std::string> indefinite(Major major, size_t depth, uint8_t first) {
    switch (major) {
      case kByteString:
      case kTextString: {
        std::string whole;
        while (!at_break()) {
          auto chunk_head = byte();
          if (!chunk_head) return std::unexpected(chunk_head.error());
          // Each chunk must be a definite string of the same major type; no chunks before the
          // break gives an empty string.
          if ((*chunk_head >> 5) != major || (*chunk_head & 0x1F) == kIndefinite)
            return fail("a chunk of an indefinite string is not a definite string of its type");
          auto n = argument(*chunk_head & 0x1F);
          if (!n) return std::unexpected(n.error());
          // Written as a subtraction so the sum cannot overflow: whole.size() never exceeds
          // kMaxString.
          if (*n > kMaxString - whole.size())
            return fail(fmt::format("a string of over {} bytes", kMaxString));
          auto s = string_bytes(*n);
          if (!s) return std::unexpected(s.error());
          whole.append(s->begin(), s->end());
        }
        if (major == kTextString) return Value(std::move(whole));
        return Value(Bytes(whole.begin(), whole.end()));
      }
      case kArray: {
        Array a;
        const size_t owed = owed_;
        // No reserve is made, since the count is unknown; the break byte is owed instead.
        owed_ = owed + 1;  // the break
        while (!at_break()) {
          if (left() == 0) return fail("the item ends early");
          auto e = item(depth + 1);
          if (!e) return e;
          a.push_back(std::move(*e));
        }
        owed_ = owed;
        return Value(std::move(a));
      }
      case kMap: {
        Map m;
        const size_t owed = owed_;
        owed_ = owed + 1;
        while (!at_break()) {
          if (left() == 0) return fail("the item ends early");
          if (auto r = entry(m, depth); !r) return std::unexpected(r.error());
        }
        owed_ = owed;
        return Value(std::move(m));
      }
      // Information 31 on major 7 is a bare break, found where an item was expected.
      case kSimple: return fail("a break outside an indefinite item");
      // Reached for unsigned and negative integers and for a tag with information 31.
      default: return fail(fmt::format("indefinite length on 0x{:02x}", first));
    }
  }

  // Information 20 to 22 are false, true and null; 25 to 27 carry a half, single or double float
  // in the argument's bits; any other information, 0 to 19 or 23, becomes Simple{info}.
  std::expected<Value, std::string> simple(uint8_t info, uint64_t n) {
    switch (info) {
      case 20: return Value(false);
      case 21: return Value(true);
      case 22: return Value(Null{});
      case 24:
        // A value below 32 written with 0xF8 is refused, as CBOR forbids it.
        if (n < 32) return fail(fmt::format("simple value {} in two bytes", n));
        return Value(Simple{static_cast<uint8_t>(n)});
      case 25: return Value(half(static_cast<uint16_t>(n)));
      case 26: return Value(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(n))));
      case 27: return Value(std::bit_cast<double>(n));
      default: return Value(Simple{info});
    }
  }

  // IEEE half precision: subnormals are mant·2^-24, normals (mant+1024)·2^(exp-25), exponent 31
  // gives infinity or NaN. For example, 0x3C00 has exponent 15 and mantissa 0, giving 1024·2^-10 =
  // 1.0.
  static double half(uint16_t h) {
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    double v = exp == 0 ? std::ldexp(mant, -24) : exp != 31 ? std::ldexp(mant + 1024, exp - 25)
               : mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    return (h & 0x8000) ? -v : v;
  }

  std::span<const uint8_t> in_;
  // Index of the next unread byte in in_.
  size_t pos_ = 0;
  size_t owed_ = 0;  // bytes the enclosing containers still need after the current item
};

}  // namespace

// An unsigned above INT64_MAX gives nothing; a Negative holds n for the number -1-n, so n = 0 is
// -1 and n = INT64_MAX is INT64_MIN; any other type gives nothing.
std::optional<int64_t> Value::as_int() const {
  if (auto* u = get<uint64_t>()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  if (auto* neg = get<Negative>()) {
    if (neg->n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return -1 - static_cast<int64_t>(neg->n);
  }
  return std::nullopt;
}

// Matches only text-string keys and returns the first match; a non-map gives null.
const Value* Value::find(std::string_view key) const {
  const auto* m = get<Map>();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m)
    if (const auto* s = k.get<std::string>(); s && *s == key) return &v;
  return nullptr;
}

// Appends to `out`; map entries go out in their stored order, unsorted.
void encode_to(const Value& value, Bytes& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, uint64_t>) {
          head(out, kUnsigned, x);
        } else if constexpr (std::is_same_v<T, Negative>) {
          head(out, kNegative, x.n);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          head(out, kByteString, x.size());
          out.insert(out.end(), x.begin(), x.end());
        } else if constexpr (std::is_same_v<T, std::string>) {
          head(out, kTextString, x.size());
          out.insert(out.end(), x.begin(), x.end());
        } else if constexpr (std::is_same_v<T, Array>) {
          head(out, kArray, x.size());
          for (const auto& e : x) encode_to(e, out);
        } else if constexpr (std::is_same_v<T, Map>) {
          head(out, kMap, x.size());
          for (const auto& [k, v] : x) {
            encode_to(k, out);
            encode_to(v, out);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          // 0xF4 and 0xF5 are major 7 with information 20 and 21; 0xF6 is information 22, null.
          out.push_back(x ? 0xF5 : 0xF4);
        } else if constexpr (std::is_same_v<T, Null>) {
          out.push_back(0xF6);
        } else if constexpr (std::is_same_v<T, Simple>) {
          if (x.value < 24) {
            out.push_back(static_cast<uint8_t>(0xE0 | x.value));
          } else {
            out.push_back(0xF8);
            out.push_back(x.value);
          }
        } else {
          static_assert(std::is_same_v<T, double>);
          // A double is always written in eight bytes, even when a shorter float would hold it.
          out.push_back(0xFB);
          const auto bits = std::bit_cast<uint64_t>(x);
          for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        }
      },
      value.v);
}

Bytes encode(const Value& value) {
  Bytes out;
  encode_to(value, out);
  return out;
}

std::expected<Value, std::string> decode(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  auto value = reader.item(1);
  if (!value) return value;
  // Two spare bytes, for instance, give "2 bytes after the item".
  if (const size_t extra = reader.left(); extra != 0)
    return std::unexpected(fmt::format("{} {} after the item", extra, extra == 1 ? "byte" : "bytes"));
  return value;
}

}  // namespace dorn::smp::cbor
