/*
 * Keeps the single freeze notice and tells the interface when it changes. Connection news about a
 * keyboard's freeze record goes through freeze_record_read; a closed session goes through
 * clear_freeze_notice. Both FreezeState mutators report whether they changed anything, so the log
 * entry and "freeze-notice" go out only on a real change and after the lock is released.
 */
#include "app/diagnostics/freeze.h"

#include "app/diagnostics/freeze_report_file.h"
#include "app/common/events.h"
#include "base/activity_log.h"

namespace corvane {

bool FreezeState::set_notice(std::optional<FreezeNotice> next) {
  auto stored = notice.lock();
  // Compares the whole optionals. Stored {kb1, 2} against next {kb1, 3} is a change; none against
  // none is not.
  const bool changed = *stored != next;
  *stored = std::move(next);
  return changed;
}

bool FreezeState::clear_for(std::string_view device_id) {
  auto stored = notice.lock();
  // Nothing stored, or the notice belongs to another keyboard: left as it is.
  if (!*stored || (*stored)->device_id != device_id) return false;
  stored->reset();
  return true;
}

void emit_freeze_notice(const framework::App& app, const std::optional<FreezeNotice>& notice) {
  send_event(app, "freeze-notice", base::json::to_json(notice), "corvane_lib::freeze");
}

void freeze_record_read(const framework::App& app, const std::string& device_id, bool unread, uint8_t freezes) {
  std::optional<FreezeNotice> notice;
  // A record that is no longer unread yields no notice, so storing it clears whichever keyboard's
  // notice was stored.
  if (unread) notice = FreezeNotice{device_id, freezes};
  // Unchanged: no log and no event, so repeated reads of the same record stay quiet.
  if (!app.state<FreezeState>().set_notice(notice)) return;
  // Only a notice that appears or changes is logged. A cleared one is only emitted.
  if (notice) {
    auto entry = base::new_log_entry(base::LogLevel::Warn, "corvane::keyboard", "Your keyboard experienced an internal error.");
    entry.device = device_id;
    base::push_log_entry(std::move(entry));
  }
  emit_freeze_notice(app, notice);
}

void clear_freeze_notice(const framework::App& app, std::string_view device_id) {
  if (app.state<FreezeState>().clear_for(device_id)) emit_freeze_notice(app, std::nullopt);
}

CommandRows freeze_commands() {
  using base::json::Json;
  CommandRows rows;
  rows.push_back(command<std::optional<FreezeNotice>>(
      "get_freeze_notice", Pool::Main, [](FreezeState& freeze) { return freeze.notice.get(); },
      State<FreezeState>{"freeze"}));
  // Both wait for the keyboard's reads, which bound themselves: the blocking pool.
  rows.push_back(command<std::string>(
      "save_freeze_report", Pool::Blocking,
      [](std::string written, std::string stamp, const framework::App& app) {
        // Same path as send_freeze_report; only the last flag differs, and that flag also opens a
        // prepared e-mail.
        return save_freeze_report(app, std::move(written), std::move(stamp), false);
      },
      Arg<std::string>{"written"}, Arg<std::string>{"stamp"}, AppRef{}));
  rows.push_back(command<std::string>(
      "send_freeze_report", Pool::Blocking,
      [](std::string written, std::string stamp, const framework::App& app) {
        return save_freeze_report(app, std::move(written), std::move(stamp), true);
      },
      Arg<std::string>{"written"}, Arg<std::string>{"stamp"}, AppRef{}));
  return rows;
}

void FreezeState::connection_event(const framework::App& app, const SessionNews& news) {
  // News without a keyboard id cannot be matched to a notice and is ignored.
  if (!news.keyboard) return;
  if (auto* record = std::get_if<cvn::transport::event::FreezeRecord>(&news.event))
    freeze_record_read(app, *news.keyboard, record->unread, record->freezes);
  else if (std::holds_alternative<cvn::transport::event::Closed>(news.event))
    clear_freeze_notice(app, *news.keyboard);
}

EventRows freeze_events() { return {event<std::optional<FreezeNotice>>("freeze-notice")}; }

void setup_freeze(const framework::App& app) { app.emplace<FreezeState>(); }

}  // namespace corvane
