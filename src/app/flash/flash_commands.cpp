// The flash commands that touch only the flash run (hold, cancel, reset, get) and the flash start,
// which picks the road a firmware takes to the chosen device.
#include <cerrno>
#include <fstream>
#include <span>
#include <utility>

#include "app/flash/flash.h"
#include "base/activity_log.h"
#include "base/file.h"
#include "base/utf8.h"
#include "dorn/update/ble_stm32.h"
#include "dorn/update/bundle.h"

namespace corvane {
namespace {

namespace fs = flash_state;

// An Info entry under kUpdateLog that carries the optional detail and the device it concerns.
void log_info(std::string message, std::optional<std::string> detail, const DeviceId& device) {
  auto entry = base::new_log_entry(base::LogLevel::Info, kUpdateLog, message);
  entry.detail = std::move(detail);
  entry.device = device;
  base::push_log_entry(std::move(entry));
}

// The close reason for each connection this file ends itself: the flash page's hold and a flash
// start that takes the keyboard.
const CloseReason kRequested{CloseReason::Kind::Requested, std::nullopt};

// The first four bytes are the bundle's magic; a file that cannot be opened or is shorter is no bundle.
// Only asked of a file that could not be read whole.
bool starts_with_bundle_magic(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  return file.read(magic, 4) && std::string_view(magic, 4) == dorn::update::kBundleMagic;
}

// Turns the whole-file read into a prepared bundle. A read error, including the size refusal,
// still comes back as a bundle error, because the magic has already marked the file as one.
std::expected<PreparedRef, std::string> read_bundle_file(const std::string& path,
                                                         const std::expected<std::string, base::IoError>& bytes,
                                                         std::string name) {
  namespace ct = cvn::transport;
  // Every failure is wrapped as an update error of kind Bundle, and only its message is kept; that
  // message is the text the user reads.
  auto failed = [](dorn::update::ErrorChain chain) {
    return std::unexpected(dorn::update::update_error_from(dorn::update::tagged_error(
        {dorn::update::UpdateErrorKind{dorn::update::UpdateErrorKind::Tag::Bundle, {}}, std::nullopt, std::move(chain)})).message);
  };
  if (!bytes) return failed(dorn::update::context_error(fmt::format("Failed to read {}", path), bytes.error()));
  auto bundle = dorn::update::read_bundle(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!bundle) return failed(dorn::update::context_error_value(fmt::format("Cannot read the bundle {}", path), bundle.error()));
  // The descriptor is built from the bundle's images and names the file by its shown name, not by
  // its path.
  auto info = dorn::update::describe_bundle_images(*bundle, dorn::core::FirmwareSource{dorn::core::FirmwareSource::File{std::move(name)}});
  return std::make_shared<const PreparedFirmware>(PreparedFirmware{std::move(info), std::move(*bundle)});
}

}  // namespace

std::string firmware_file_name(const std::string& path) {
  std::string_view rest = path;
  for (;;) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    // Only the '.' is dropped here; the slash left behind goes on the next turn. Example:
    // "/fw/build/./" becomes "/fw/build/.", then "/fw/build/", then "/fw/build", so the name is
    // "build". A lone "." empties the rest, so "./" ends empty.
    if (rest.size() >= 2 && rest.ends_with("/.")) rest.remove_suffix(1);
    else if (rest == ".") rest = {};
    else break;
  }
  auto slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // "/" keeps its one slash and gives an empty last component, and ".." names no file. Both are
  // shown by the whole path, so "/" stays "/".
  if (last.empty() || last == "..") return base::utf8_lossy(path);
  return base::utf8_lossy(last);
}

std::expected<PreparedRef, std::string> read_firmware_file(const std::string& path) {
  auto name = firmware_file_name(path);
  // One read; a file refused whole for its size is still told apart by its first bytes. Nothing
  // else is opened a second time: a pipe or a folder is refused by the read alone.
  auto bytes = base::read_file(path, kFirmwareFileLimit);
  // A file that was read is checked for the magic in its bytes. A failed read is peeked at only
  // when it failed with EFBIG, the size refusal. There a bundle goes to read_bundle_file with the
  // error, so an oversized bundle is refused with a bundle's message and an oversized image with
  // an I/O one.
  if (bytes ? std::string_view(*bytes).starts_with(dorn::update::kBundleMagic)
            : bytes.error().code == EFBIG && starts_with_bundle_magic(path))
    return read_bundle_file(path, bytes, std::move(name));
  if (!bytes) return std::unexpected(dorn::core::TransportError(dorn::core::TransportError::Io{path, bytes.error()}).text());
  // Anything without the magic is parsed as an image, and the parser's error text is the user's
  // text.
  auto image = dorn::core::FirmwareImage::parse(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!image) return std::unexpected(image.error().text());
  auto info = dorn::core::firmware_info(*image, dorn::core::FirmwareSource{dorn::core::FirmwareSource::File{name}});
  return std::make_shared<const PreparedFirmware>(PreparedFirmware{std::move(info), std::move(*image)});
}

std::expected<dorn::core::FirmwareDescriptor, std::string> flash_prepare_file(const framework::App& app, const std::string& path) {
  auto prepared = read_firmware_file(path);
  if (!prepared) {
    auto entry = base::new_log_entry(base::LogLevel::Warn, kUpdateLog, "Couldn't read that firmware file");
    entry.detail = prepared.error();
    base::push_log_entry(std::move(entry));
    return std::unexpected(prepared.error());
  }
  // Copied before the reference is moved into the run, because the reply is the descriptor.
  auto info = (*prepared)->info;
  // After a good read the only refusal is a running flash or update; unlike a bad file, it is not
  // logged.
  if (!prepare_firmware(app, std::move(*prepared))) return std::unexpected(std::string("A flash is already running."));
  return info;
}

std::optional<DeviceInfo> find_bootloader_for(const framework::App& app, const DeviceInfo& keyboard) {
  std::optional<DeviceInfo> found;
  // Every match is counted, so two candidate bootloaders give none rather than a guess, and zero
  // candidates give none too.
  int candidates = 0;
  for (auto& d : app.state<DeviceMap>().snapshot()) {
    if (d.kind.is_keyboard() || d.transport != Transport::Usb) continue;
    // This is a std::optional comparison: a keyboard with a port needs the same port, and a device
    // without a port does not match it.
    if (keyboard.port && d.port != keyboard.port) continue;
    // A model that is not known (no model) matches every model.
    if (d.model && keyboard.model && d.model != keyboard.model) continue;
    ++candidates;
    found = std::move(d);
  }
  if (candidates != 1) return std::nullopt;
  return found;
}

void flash_hold(const framework::App& app, const std::optional<DeviceId>& id) {
  if (!id) {
    // Letting go clears the hold and always flushes (release), even when nothing was held, so
    // queued arrivals reach the policy.
    change_flash_run(app, [](FlashFields& f) {
      f.hold.reset();
      return false;
    }, /*release=*/true);
    return;
  }
  const bool connected = app.state<ConnectionState>().is_connected_to(*id);
  std::optional<HeldLayout> layout = connected ? connection_snapshot(app) : std::nullopt;
  std::string detail = !connected ? "no live session"
                       : layout   ? fmt::format("layout {}, revision {}", layout->layout_id, layout->revision_id)
                                  : "live session, no handshake";
  log_info("Flash page holds the keyboard", std::move(detail), *id);
  auto device = app.state<DeviceMap>().get(*id);
  {
    // Set under the lock directly rather than through change_flash_run: a hold only sets `held`,
    // so there is nothing to let go, and no "flash-state" is sent.
    auto f = app.state<FlashRun>().inner.lock();
    auto old = std::exchange(f->hold, std::nullopt);
    const bool same = old && old->device_id == *id;
    // When the keyboard is gone from the device map or gave no handshake, the earlier hold's
    // device or layout is kept, but only for the same id; a hold on another keyboard starts
    // without them.
    f->hold = FlashHold{*id, device ? device : same ? old->device : std::nullopt,
                        layout ? layout : same ? old->layout : std::nullopt, true};
  }
  // Closed after the lock is released, so FlashRun is not held while the connection closes.
  if (connected) close_connection(app, kRequested);
}

FlashSnapshot flash_cancel(const framework::App& app) {
  const bool changed = change_flash_run(app, [](FlashFields& f) {
    // A running flash or update is not cancelled: the change reports false, nothing is sent, and
    // the returned snapshot shows the run unchanged.
    if (is_running(f.state)) return false;
    f.state = fs::SelectingFirmware{};
    if (f.hold) f.hold->held = false;
    return true;
  });
  // Every cancel that changed the state lets the held arrivals through (a second flush after the
  // one of the change finds the queue empty).
  if (changed) flush_deferred_arrivals(app);
  // The snapshot raises the revision, so the reply is newer than any "flash-state" the change
  // sent.
  return app.state<FlashRun>().snapshot();
}

FlashSnapshot flash_reset(const framework::App& app) {
  // Unlike cancel, a reset forgets the prepared firmware, clearing both fields together, but keeps
  // the hold's `held` flag. It is refused while running in the same way.
  change_flash_run(app, [](FlashFields& f) {
    if (is_running(f.state)) return false;
    f.state = fs::SelectingFirmware{};
    f.firmware.reset();
    f.prepared.reset();
    return true;
  });
  return app.state<FlashRun>().snapshot();
}

std::expected<FlashSnapshot, std::string> flash_start(const framework::App& app, const DeviceId& id, bool force) {
  auto& run = app.state<FlashRun>();
  auto device = app.state<DeviceMap>().get(id);
  if (!device) {
    std::optional<DeviceInfo> held;
    {
      auto f = run.inner.lock();
      if (f->hold && f->hold->device_id == id) held = f->hold->device;
    }
    // When the keyboard is not in the device map but is the one held, its bootloader is looked up
    // from the record kept in the hold and flashed in its place.
    auto bootloader = held ? find_bootloader_for(app, *held) : std::nullopt;
    if (!bootloader) return std::unexpected(std::string("That keyboard is no longer attached."));
    log_info("Keyboard already in reset mode", std::nullopt, bootloader->id);
    device = std::move(bootloader);
  }
  auto firmware = run.prepared_firmware();
  const bool bundle = firmware && std::holds_alternative<PreparedFirmware::Bundle>(firmware->payload);
  const bool wireless = device->model == dorn::core::KeyboardModel::WirelessPellion;
  const auto* image = firmware ? std::get_if<dorn::core::FirmwareImage>(&firmware->payload) : nullptr;
  if (bundle && !wireless) return std::unexpected(std::string("A .nrvb bundle only updates a Wireless Pellion."));
  // Routing example: a bundle for a wired keyboard is refused, and a Wireless Pellion with a
  // bundle or a wireless STM32 image takes the wireless update. Every other case, including
  // nothing prepared, goes over the cable, where a missing firmware is recorded as Failed.
  if (wireless && firmware && (bundle || (image && dorn::update::is_wireless_stm32_image(*image))))
    return start_wireless_update(app, *device, std::move(firmware), force);
  return flash_over_cable(app, *device);
}

std::expected<FlashSnapshot, std::string> flash_over_cable(const framework::App& app, const DeviceInfo& device) {
  if (device.transport == Transport::Ble)
    return std::unexpected(fmt::format("Connect {} with a USB cable to flash it.", device.friendly_name));
  auto& run = app.state<FlashRun>();
  bool started = false;
  bool flashing = false;
  {
    auto f = run.inner.lock();
    const bool waiting = std::holds_alternative<fs::WaitingForBootloader>(f->state);
    // A start while waiting or running changes nothing here; otherwise a new start replaces
    // Complete or Failed. A keyboard waits for its bootloader, and a device that is already a
    // bootloader flashes at once.
    if (!waiting && !is_running(f->state)) {
      if (!f->firmware)
        f->state = fs::Failed{"Choose a firmware file before flashing.", FlashErrorKind::Other};
      else if (device.kind.is_keyboard())
        f->state = fs::WaitingForBootloader{device};
      else
        f->state = fs::Flashing{device, dorn::core::FlashProgress{}};
      flashing = std::holds_alternative<fs::Flashing>(f->state);
      started = !std::holds_alternative<fs::Failed>(f->state);
    }
  }
  // Only a flash that starts here takes the keyboard from its connection: a start during a running
  // flash, or one with nothing to write, leaves it alone.
  if (started && app.state<ConnectionState>().is_connected_to(device.id)) close_connection(app, kRequested);
  // The reply is the run as this call left it, taken before the flash task can move it on.
  if (flashing) {
    // Sent before the snapshot is taken, so the reply's revision is one above the event's.
    emit_flash_state(app);
    auto snapshot = run.snapshot();
    start_bootloader_flash(app, device);
    return snapshot;
  }
  auto bootloader = find_bootloader_for(app, device);
  // A bootloader already listed for the keyboard is taken at once; take_bootloader refuses it
  // unless the run is waiting.
  auto taken = bootloader ? run.take_bootloader(*bootloader) : std::nullopt;
  emit_flash_state(app);
  if (taken) {
    auto snapshot = run.snapshot();
    start_bootloader_flash(app, *taken);
    return snapshot;
  }
  auto snapshot = run.snapshot();
  // Logged whenever the run is left waiting or running, including a start that found a flash
  // already running.
  if (std::holds_alternative<fs::WaitingForBootloader>(snapshot.state) || is_running(snapshot.state))
    log_info(fmt::format("Waiting for {} to restart in reset mode", device_display_name(device)), std::nullopt,
             device.id);
  // The Failed this call records for a missing firmware comes back as the error text.
  if (auto* failed = std::get_if<fs::Failed>(&snapshot.state)) return std::unexpected(failed->error);
  return snapshot;
}

}  // namespace corvane
