#include "app/battery/battery.h"

#include <sys/mman.h>

#include <cstdint>

#include "app/battery/battery_export.h"
#include "app/battery/battery_import.h"
#include "app/common/files.h"

namespace corvane {

using base::json::Json;

CommandRows battery_commands() {
  const State<BatteryStore> store{"store"};
  const State<Recorder> recorder{"recorder"};
  CommandRows rows;
  rows.push_back(command<RecorderStatus>("battery_start", Pool::Main, battery_start, AppRef{}));
  rows.push_back(command<RecorderStatus>("battery_stop", Pool::Main, battery_stop, AppRef{}));
  // A week of samples takes a while to write: off the main thread, and not under the recorder's lock.
  rows.push_back(command<RecorderLive>("battery_live", Pool::Blocking, battery_live, recorder));
  // A cold listing reads every samples file: off the main thread.
  rows.push_back(command<std::optional<SessionDetail>>("battery_session", Pool::Blocking, battery_session,
                                                       Arg<std::string>{"id"}, store, recorder));
  rows.push_back(command<std::vector<SessionListEntry>>("battery_sessions", Pool::Blocking, battery_sessions, store,
                                                        recorder));
  rows.push_back(command<void>("battery_delete", Pool::Blocking, battery_delete, Arg<std::string>{"id"}, store, recorder));
  rows.push_back(command<bool>("battery_export", Pool::Blocking, battery_export, Arg<std::string>{"id"},
                               Arg<bool>{"csv"}, AppRef{}));
  rows.push_back(command<std::optional<Session>>("battery_import", Pool::Blocking, battery_import, AppRef{}));
  return rows;
}

std::expected<void, std::string> setup_battery(const framework::App& app) {
  auto data = app.path().data_dir();
  if (!data) return std::unexpected(data.error().text());
  app.emplace<BatteryStore>(*data / "battery");
  app.emplace<Recorder>();
  return {};
}

void clear_battery(const framework::App& app, std::vector<std::string>& failures) {
  auto& battery = app.state<BatteryStore>();
  auto& recorder = app.state<Recorder>();
  RecordingToken token = recorder.inner.lock()->token;
  if (token) stop_recording(app, token, std::nullopt);
  recorder.inner.lock()->recording = false;
  battery.cache.lock()->clear();
  record_failure(failures, "battery recordings", remove_tree(battery.folder));
}

}  // namespace corvane

namespace base::json {

void Codec<corvane::RecorderLiveView>::write_text(std::string& out, const corvane::RecorderLiveView& live) {
  std::string status;
  base::json::write_text(status, live.status);
  // A week of samples is about 240 MB: reserved at once, so the reply never moves while it is
  // written, and asked to be backed by huge pages, so the kernel maps it in 2 MiB steps instead of
  // 60,000 faults of 4 KiB.
  out.reserve(out.size() + status.size() + live.samples.bytes + 32);
  constexpr uintptr_t kPage = 4096;
  if (out.capacity() >= (size_t{8} << 20)) {
    const auto begin = (reinterpret_cast<uintptr_t>(out.data()) + kPage - 1) & ~(kPage - 1);
    const auto end = reinterpret_cast<uintptr_t>(out.data()) + out.capacity();
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), (end - begin) & ~(kPage - 1), MADV_HUGEPAGE);
  }
  out += R"({"status":)";
  out += status;
  out += R"(,"samples":)";
  live.samples.write_array(out);
  out += '}';
}

}  // namespace base::json
