#pragma once
// Diagnostics' freeze notice: at most one keyboard whose freeze record is unread, with its count of
// freezes, kept until the keyboard tells a record that is no longer unread, its session ends, or it
// marks the record as reported. The interface hears every change as "freeze-notice". Nothing is
// kept on disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection/listeners.h"
#include "base/json.h"
#include "base/sync.h"

namespace corvane {

struct FreezeNotice {
  std::string device_id;
  uint8_t freezes = 0;
  bool operator==(const FreezeNotice&) const = default;
};

// Each operation holds the lock for one comparison or copy; events go out after it is released.
// Listens to the connection: a keyboard's freeze record read, and the end of its session.
struct FreezeState final : ConnectionListener {
  static constexpr std::string_view kTypePath = "corvane_lib::freeze::FreezeState";
  using Provides = framework::Provides<ConnectionListener>;
  base::Mutex<std::optional<FreezeNotice>> notice;

  void connection_event(const framework::App& app, const SessionNews& news) override;

  // Stores `next`. True when that changed something: a notice appeared or went, or its device or
  // count differs.
  bool set_notice(std::optional<FreezeNotice> next);
  // Removes the notice when it is `device_id`'s. True when it did; another keyboard's notice stays.
  bool clear_for(std::string_view device_id);
};

}  // namespace corvane

template <>
struct base::json::Describe<corvane::FreezeNotice> {
  static constexpr std::string_view name = "FreezeNotice";
  static constexpr auto fields = std::tuple{field("device_id", &corvane::FreezeNotice::device_id),
                                            field("freezes", &corvane::FreezeNotice::freezes)};
};

#include "app/common/command_result.h"
#include "framework/app.h"

namespace corvane {

// "freeze-notice" with the notice, or null. A notice that cannot be sent is only a warning.
void emit_freeze_notice(const framework::App& app, const std::optional<FreezeNotice>& notice);

// The connected keyboard `device_id` told its freeze record: an unread record is its notice, a read
// one clears whichever notice is stored. A new or changed notice is logged as the keyboard's
// internal error and sent; a cleared one is only sent; an unchanged one does nothing.
void freeze_record_read(const framework::App& app, const std::string& device_id, bool unread, uint8_t freezes);
// `device_id` no longer has a notice to show: its session ended, or it marked its record as
// reported. The interface hears null when its notice was the one stored.
void clear_freeze_notice(const framework::App& app, std::string_view device_id);

// get_freeze_notice; save_freeze_report and send_freeze_report (the report into Downloads, the
// latter with an e-mail to support prepared).
CommandRows freeze_commands();
// "freeze-notice".
EventRows freeze_events();

// Setup step: registers `FreezeState`.
void setup_freeze(const framework::App& app);

}  // namespace corvane
