/*
 * Builds the descriptor of a parsed firmware image and converts a FirmwareSource to and from a
 * JSON object with a single key. firmware_info keeps the given source and fills in format, targets
 * and bytes from whichever image alternative it holds, leaving version empty. The codec's read
 * checks the outer shape, picks the variant by its key and reads each string through field_text,
 * so the first missing or mistyped field ends the read. write produces the shape that read
 * accepts.
 */
#include "dorn/core/firmware/descriptor.h"

#include "base/overload.h"
#include "dorn/core/device_table.h"

namespace dorn::core {
namespace {

// A target is named by product_name's text for the image's pid, copied into an owned string. Its
// size counts only the image bytes that were sliced off before the suffix.
FirmwareTarget target_of(const DfuImage& image) {
  return FirmwareTarget{std::string(product_name(image.pid)), image.data.size()};
}

using base::Overload;

}  // namespace

FirmwareDescriptor firmware_info(const FirmwareImage& image, FirmwareSource source) {
  FirmwareDescriptor d;
  d.source = std::move(source);
  std::visit(Overload{
                 [&](const FirmwareImage::DfuBinary& b) {
                   d.format = FirmwareFormat::DfuBinary;
                   d.targets = {target_of(b.image)};
                   d.bytes = b.image.data.size();
                 },
                 [&](const FirmwareImage::EmberlokDual& e) {
                   d.format = FirmwareFormat::EmberlokDual;
                   // Two images give two targets in file order. With images of 1000 and 2000
                   // bytes, the targets are sized 1000 and 2000, and bytes is 3000.
                   d.targets = {target_of(e.first), target_of(e.second)};
                   d.bytes = e.first.data.size() + e.second.data.size();
                 },
                 [&](const FirmwareImage::IntelHex& h) {
                   // Intel HEX names no product, so targets stays empty and bytes is the flash
                   // image's length, 0xFF gaps included.
                   d.format = FirmwareFormat::IntelHex;
                   d.bytes = h.data.size();
                 },
             },
             image.value);
  return d;
}

}  // namespace dorn::core

namespace base::json {
namespace {

using dorn::core::FirmwareSource;

template <class T>
std::expected<T, Error> field_text(const Value& object, std::string_view key, const Context& ctx) {
  const Value* v = object.member(key);
  // A missing key is reported at the object's end offset. A value of the wrong type fails inside
  // json::read with that reader's own error.
  if (!v) return std::unexpected(ctx.error(fmt::format("missing field `{}`", key), object.end));
  return json::read<T>(*v, ctx);
}

}  // namespace

std::expected<FirmwareSource, Error> Codec<FirmwareSource>::read(const Value& v, const Context& ctx) {
  if (v.kind != Value::Kind::Object) return std::unexpected(ctx.invalid_type(v, "enum FirmwareSource"));
  // Both {} and an object with two variant keys are refused here, before any key is compared.
  if (v.members.size() != 1) return std::unexpected(ctx.error("invalid value: map, expected map with a single key", v.offset));
  const auto& [key, inner] = v.members.front();
  if (inner.kind != Value::Kind::Object) return std::unexpected(ctx.invalid_type(inner, "struct variant"));
  // Only the named fields are looked up in the inner object, so any other members it holds are
  // ignored.
  if (key == "File") {
    auto name = field_text<std::string>(inner, "name", ctx);
    if (!name) return std::unexpected(name.error());
    return FirmwareSource{FirmwareSource::File{std::move(*name)}};
  }
  if (key == "Vexa") {
    auto layout = field_text<std::string>(inner, "layout_id", ctx);
    if (!layout) return std::unexpected(layout.error());
    auto revision = field_text<std::string>(inner, "revision_id", ctx);
    if (!revision) return std::unexpected(revision.error());
    return FirmwareSource{FirmwareSource::Vexa{std::move(*layout), std::move(*revision)}};
  }
  if (key == "Radio") {
    auto version = field_text<std::string>(inner, "version", ctx);
    if (!version) return std::unexpected(version.error());
    return FirmwareSource{FirmwareSource::Radio{std::move(*version)}};
  }
  // The error points at the first key's offset when the parser recorded one.
  return std::unexpected(ctx.error(fmt::format("unknown variant `{}`, expected one of `File`, `Vexa`, `Radio`", key),
                                   v.key_offsets.empty() ? kNoOffset : v.key_offsets.front()));
}

Json Codec<FirmwareSource>::write(const FirmwareSource& s) {
  Json j = Json::object();
  if (auto* f = std::get_if<FirmwareSource::File>(&s.value)) {
    j["File"] = Json::object({{"name", f->name}});
  } else if (auto* v = std::get_if<FirmwareSource::Vexa>(&s.value)) {
    Json inner = Json::object();
    inner["layout_id"] = v->layout_id;
    inner["revision_id"] = v->revision_id;
    j["Vexa"] = std::move(inner);
  } else if (auto* r = std::get_if<FirmwareSource::Radio>(&s.value)) {
    j["Radio"] = Json::object({{"version", r->version}});
  }
  return j;
}

}  // namespace base::json
