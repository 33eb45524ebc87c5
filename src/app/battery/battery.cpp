#include "app/battery/battery.h"

#include <sys/mman.h>

#include <cstdint>

#include "app/battery/battery_export.h"
#include "app/battery/battery_import.h"
#include "app/shell/files.h"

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

Json Codec<corvane::RecorderLiveView>::write(const corvane::RecorderLiveView& live) {
  Json samples = Json::array();
  for (size_t i = 0; i < live.samples.size(); ++i) samples.push_back(to_json(live.samples[i]));
  return Json{{"status", to_json(live.status)}, {"samples", std::move(samples)}};
}

namespace {

// A week of samples is about 240 MB of text. Room for twice the first sample's length per sample is
// reserved at once (pages are touched only as they are written, so the excess costs no memory) and
// asked to be backed by huge pages: the reply then never moves while it grows, and the kernel maps
// it in 2 MiB steps instead of 60,000 faults of 4 KiB.
void reserve_for_samples(std::string& out, const corvane::SamplesView& samples) {
  if (samples.size() == 0) return;
  std::string first;
  base::json::write_text(first, samples[0]);
  out.reserve(out.size() + 256 + (2 * first.size() + 64) * samples.size());
  constexpr uintptr_t kPage = 4096;
  if (out.capacity() < (size_t{8} << 20)) return;  // a short recording: an ordinary allocation
  const auto begin = (reinterpret_cast<uintptr_t>(out.data()) + kPage - 1) & ~(kPage - 1);
  const auto end = reinterpret_cast<uintptr_t>(out.data()) + out.capacity();
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), (end - begin) & ~(kPage - 1), MADV_HUGEPAGE);
}

}  // namespace

void Codec<corvane::RecorderLiveView>::write_text(std::string& out, const corvane::RecorderLiveView& live) {
  reserve_for_samples(out, live.samples);
  out += R"({"status":)";
  base::json::write_text(out, live.status);
  out += R"(,"samples":[)";
  for (size_t i = 0; i < live.samples.size(); ++i) {
    if (i) out += ',';
    base::json::write_text(out, live.samples[i]);
  }
  out += "]}";
}

}  // namespace base::json
