// A wireless keyboard's update in the flash run: where flash_start sends a bundle or a radio image,
// the update task's ways and refusals, the cable update's registration, and the run's end.
#include "app/flash/wireless_update.h"

#include <gtest/gtest.h>

#include <future>

#include "app/flash/radio.h"
#include "cvn/transport/ble_watch.h"
#include "dorn/update/ble_link.h"
#include "dorn/update/ble_run.h"
#include "dorn/update/ble_stm32.h"
#include "flash_fixture.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Image = dorn::core::FirmwareImage;
using Kind = UpdateFailureKind::Kind;
using testing::entries_since;
using testing::last_seq;
namespace fs = flash_state;
namespace ct = cvn::transport;

// Log target that entries_since filters on, so each check sees only the update's own log entries
// and not those of other parts of the program.
constexpr std::string_view kUpdateTarget = "corvane::update";

// Builds the keyboard's device record. A port ("3-1") is set only for a Usb transport and is empty
// over Bluetooth. The tests pair "usb:" ids with Transport::Usb and "ble:" ids with
// Transport::Ble.
DeviceInfo pellion(std::string id, Transport transport) {
  DeviceInfo d;
  d.id = std::move(id);
  d.model = dorn::core::KeyboardModel::WirelessPellion;
  d.friendly_name = "Wireless Pellion";
  d.vid = 0x3297;
  d.pid = 0x1978;
  d.transport = transport;
  d.port = transport == Transport::Usb ? std::optional<std::string>("3-1") : std::nullopt;
  return d;
}

// Two 64-byte halves, left filled with 0x11 and right with 0x22, so the descriptor's 128 bytes is
// their sum. It is handed out as a shared const so the run and the job can hold the same prepared
// firmware.
PreparedRef bundle_firmware() {
  dorn::update::Bundle bundle;
  bundle.name = "2.1.0";
  bundle.left_image = std::vector<uint8_t>(64, 0x11);
  bundle.right_image = std::vector<uint8_t>(64, 0x22);
  dorn::core::FirmwareDescriptor info;
  info.format = dorn::core::FirmwareFormat::Bundle;
  info.bytes = 128;
  return std::make_shared<const PreparedFirmware>(PreparedFirmware{std::move(info), std::move(bundle)});
}

// A single image of `bytes` bytes (1024 by default) filled with 0xA5. pid lets a caller give the
// image another product id, and a larger `bytes` lets ATooLargeRadioImageFailsWithoutAnEvent go
// past the size limit.
PreparedRef radio_image(size_t bytes = 0x400, uint16_t pid = 0x1978) {
  return testing::prepared_image(Image{Image::DfuBinary{{std::vector<uint8_t>(bytes, 0xA5), 0x0483, pid}}}, "radio.dfu");
}

// What a started update was handed, and how it ends.
struct Handed {
  // Guards every field below, for both the task thread and the test thread.
  std::mutex mutex;
  // Signalled in both directions: the task notifies once the job is stored, and take_job notifies
  // once released is set.
  std::condition_variable changed;
  std::optional<WirelessJob> job;
  bool registered = false;  // the cable slot held the job's stop flag while the task ran
  bool released = false;    // the test has taken the job: the task may end
};

// A flash fixture that also has radio and Bluetooth board state. Its cable probe is a stub the
// test can steer through unreachable and probe_throws.
struct WirelessApp : testing::FlashApp {
  WirelessApp() {
    app.emplace<RadioState>();
    app.emplace<BoardRegistry>(BoardRegistry{std::make_shared<ct::BleBoardRegistry>()});
    // Counts every probe so tests can show none happened. It throws when probe_throws is set, and
    // otherwise answers with unreachable, which the rows with nothing on the cable set to true.
    run().probe_cable = [this] {
      ++probes;
      if (probe_throws) throw std::runtime_error("the probe fell over");
      return unreachable;
    };
  }

  // Starts run the stand-in task: it hands the job to the test and ends once the test has it.
  void hand_over() {
    // The lambda captures the Handed pointer by value, so the shared state outlives the fixture's
    // member while the task thread still uses it.
    app.emplace<WirelessUpdateTask>(WirelessUpdateTask{[h = handed](const framework::App& a, WirelessJob job) {
      std::unique_lock lock(h->mutex);
      auto& shared = *a.state<CableUpdate>().shared;
      {
        // Reads the cable slot under its own mutex. registered is true only if the slot holds a
        // stop flag and that flag is the job's own.
        std::lock_guard slot(shared.mutex);
        h->registered = shared.stop && shared.stop == job.stop;
      }
      h->job = std::move(job);
      h->changed.notify_all();
      // Blocks the task until the test has taken the job. The returned Flashed outcome then lets
      // the run end as Updated.
      h->changed.wait(lock, [&] { return h->released; });
      return WirelessResult(dorn::update::UpdateOutcome::Flashed);
    }});
  }
  // Waits up to 20 s for the task's job, then releases the task whether or not the job came. A
  // timeout returns nullopt, which the callers' ASSERT_TRUE(job) catches.
  std::optional<WirelessJob> take_job() {
    std::unique_lock lock(handed->mutex);
    handed->changed.wait_for(lock, 20s, [&] { return handed->job.has_value(); });
    handed->released = true;
    handed->changed.notify_all();
    // exchange leaves the slot empty, so ownership of the job, and of any cable registration it
    // carries, moves to the caller.
    return std::exchange(handed->job, std::nullopt);
  }
  void wait_state(std::string_view part) {
    // On failure, prints the most recent flash-state payload to show where the run stopped.
    ASSERT_TRUE(heard->wait_for("flash-state", part)) << last_state();
  }
  std::string last_state() {
    auto states = heard->named("flash-state");
    // Empty when no flash-state event has been heard yet.
    return states.empty() ? "" : states.back();
  }

  bool unreachable = false;
  bool probe_throws = false;
  int probes = 0;
  std::shared_ptr<Handed> handed = std::make_shared<Handed>();
};

// Compact JSON of a state. Tests search it for state names and record ids and use it in trace
// labels.
std::string dump(const FlashState& s) { return base::json::dump_compact(base::json::to_json(s)); }

// ---- Where flash_start sends a Wireless Pellion's firmware ----

TEST(StartWirelessUpdate, Routes) {
  // One routing case: the firmware kind, the probe's answer, the record's transport, and whether a
  // second USB record exists, with the reply, plan and log line expected.
  struct Row {
    const char* name;
    bool bundle;
    bool unreachable;
    Transport transport;
    bool pellion_on_usb;  // another record: the keyboard on USB
    std::string result;   // the reply's state, or the error text
    std::optional<UpdatePlan> plan;
    std::string line;     // the log's last entry
  };
  // A bundle goes over the cable whenever the probe reaches it, even for a Bluetooth record. A
  // radio image goes over Bluetooth only when the cable is unreachable, and otherwise takes the
  // bootloader flash on the keyboard's USB record. A Bluetooth record with a reachable cable but
  // no USB record is answered as disconnected.
  const Row rows[] = {
      {"bundle on the cable", true, false, Transport::Usb, false, "Updating", UpdatePlan::CableBundle,
       "Updating Wireless Pellion over USB"},
      {"bundle over Bluetooth, reachable on the cable", true, false, Transport::Ble, false, "Updating",
       UpdatePlan::CableBundle, "Updating Wireless Pellion over USB"},
      {"bundle, nothing on the cable", true, true, Transport::Usb, false,
       "Connect the keyboard with the USB cable and connect both halves with their cable.", std::nullopt, ""},
      {"radio image, Bluetooth only", false, true, Transport::Ble, false, "Updating", UpdatePlan::BluetoothKeyboard,
       "Updating Wireless Pellion over Bluetooth"},
      {"radio image, keyboard on the cable", false, false, Transport::Usb, false, "WaitingForBootloader",
       std::nullopt, "Waiting for Wireless Pellion to restart in reset mode"},
      {"radio image for the Bluetooth record, keyboard on the cable", false, false, Transport::Ble, true,
       "WaitingForBootloader", std::nullopt, "Waiting for Wireless Pellion to restart in reset mode"},
      {"radio image for the Bluetooth record, nothing on USB", false, false, Transport::Ble, false,
       "The Wireless Pellion is no longer connected.", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WirelessApp w;
    w.hand_over();
    w.unreachable = r.unreachable;
    const auto device = pellion(r.transport == Transport::Usb ? "usb:1" : "ble:1", r.transport);
    w.add(device);
    if (r.pellion_on_usb) w.add(pellion("usb:2", Transport::Usb));
    // Only a Bluetooth record gets a board path. That path must come back as job->query on the
    // Bluetooth plan.
    if (r.transport == Transport::Ble) w.app.state<BoardRegistry>().boards->write()->emplace(device.id, "/org/bluez/hci0/dev_E4");
    ASSERT_TRUE(prepare_firmware(w.app, r.bundle ? bundle_firmware() : radio_image()));
    // Log entries after this sequence number are the ones this flash_start wrote.
    const auto seq = last_seq();

    // force=true must reach both the job and the run record built by new_update_run.
    auto reply = flash_start(w.app, device.id, /*force=*/true);
    // A success is checked through its state's JSON and a failure through its error text. Both are
    // matched by substring, so each row gives only a distinctive part.
    const std::string got = reply ? dump(reply->state) : reply.error();
    EXPECT_NE(got.find(r.result), std::string::npos) << got;
    const auto entries = entries_since(seq, kUpdateTarget);
    // An empty expected line means the row is refused and must write nothing to the update log.
    if (!r.line.empty()) {
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().message, r.line);
    } else {
      EXPECT_TRUE(entries.empty());
    }
    // When the target is the Bluetooth record, the bootloader flash must use the second record,
    // usb:2.
    if (r.result == "WaitingForBootloader") {
      // The bootloader flash, on the keyboard's USB record.
      EXPECT_NE(got.find(r.pellion_on_usb ? "usb:2" : "usb:1"), std::string::npos) << got;
    }
    // Only the rows that start an Updating run have a job to inspect.
    if (!r.plan) continue;
    auto& updating = std::get<fs::Updating>(reply->state);
    EXPECT_EQ(updating.run, new_update_run(*r.plan, true));
    EXPECT_EQ(updating.device.id, device.id);
    auto job = w.take_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->plan, *r.plan);
    EXPECT_TRUE(job->force);
    EXPECT_EQ(job->device, device.id);
    const bool cable = *r.plan == UpdatePlan::CableBundle;
    // The cable slot holds the job's stop flag only under the cable plan, and only the cable
    // plan's job carries a registration.
    EXPECT_EQ(w.handed->registered, cable) << "only a cable update is registered for quitting";
    EXPECT_EQ(job->cable.has_value(), cable);
    // The Bluetooth board the Bluetooth side keeps for the record; none over the cable.
    EXPECT_EQ(job->query, !cable && r.transport == Transport::Ble ? std::optional<std::string>("/org/bluez/hci0/dev_E4")
                                                                  : std::nullopt);
    // Dropping the job ends its cable registration, so the slot must no longer report a running
    // update.
    job.reset();
    EXPECT_FALSE(w.app.state<CableUpdate>().shared->running());
    w.wait_state("Updated");
  }
}

TEST(StartWirelessUpdate, TheRunsRecordByPlan) {
  using K = UpdatePhaseKind;
  // The cable plan records eight steps. The right half is written before the left, and every step
  // starts Pending.
  const auto cable = new_update_run(UpdatePlan::CableBundle, false);
  const std::vector<UpdatePhase> phases = {{K::Connecting, {}},          {K::OpeningSession, {}}, {K::Writing, dorn::core::Half::Right},
                                           {K::Writing, dorn::core::Half::Left},     {K::Verifying, {}},      {K::Confirming, {}},
                                           {K::Confirmed, {}},           {K::WaitingForKeyboard, {}}};
  ASSERT_EQ(cable.steps.size(), phases.size());
  for (size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(cable.steps[i], (UpdateStep{phases[i], StepStatus::Pending}));
  // The Bluetooth keyboard plan has only two steps and one chip. The force flag passed in is
  // stored in the run record.
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(new_update_run(UpdatePlan::BluetoothKeyboard, true))),
            R"({"plan":"BluetoothKeyboard","steps":[{"phase":"Connecting","status":"Pending"},)"
            R"({"phase":{"Writing":"Left"},"status":"Pending"}],"chips":[{"chip":"Stm32","status":"Waiting",)"
            R"("progress":{"phase":"Starting","bytes":0,"total":0}}],"wait":null,"reverts":[],"force":true,"outcome":null})");
  // The cable plan's chips come in the same right-then-left order as its writing steps.
  EXPECT_EQ(base::json::dump_compact(base::json::to_json(cable.chips)),
            R"([{"chip":{"Nrf":"Right"},"status":"Waiting","progress":{"phase":"Starting","bytes":0,"total":0}},)"
            R"({"chip":{"Nrf":"Left"},"status":"Waiting","progress":{"phase":"Starting","bytes":0,"total":0}}])");
}

// During a flash or update nothing is probed: the probe would open the bridge a cable update drives.
TEST(StartWirelessUpdate, DuringARunNothingIsProbed) {
  // Each state in which a flash or update is already under way.
  const FlashState busy[] = {fs::WaitingForBootloader{pellion("usb:9", Transport::Usb)},
                             fs::Flashing{pellion("usb:9", Transport::Usb), dorn::core::FlashProgress{}},
                             fs::Updating{pellion("usb:9", Transport::Usb), UpdateRun{}}};
  for (const auto& state : busy) {
    for (bool bundle : {true, false}) {
      SCOPED_TRACE(dump(state) + (bundle ? ", bundle" : ", radio image"));
      WirelessApp w;
      w.add(pellion("ble:1", Transport::Ble));
      ASSERT_TRUE(prepare_firmware(w.app, bundle ? bundle_firmware() : radio_image()));
      // The busy state is set directly, with no start behind it.
      w.run().inner.lock()->state = state;
      auto reply = flash_start(w.app, "ble:1", false);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "A flash is already running.");
      EXPECT_EQ(w.probes, 0);
      // A refused start must leave the busy state as it was.
      EXPECT_EQ(w.run().inner.lock()->state, state);
    }
  }
  // A radio image for a keyboard on the cable answers as the bootloader flash does: the snapshot.
  WirelessApp w;
  w.add(pellion("usb:1", Transport::Usb));
  ASSERT_TRUE(prepare_firmware(w.app, radio_image()));
  // With busy[2], an Updating run, a radio image for a USB record gets the current snapshot back
  // rather than an error, and still no probe runs.
  w.run().inner.lock()->state = busy[2];
  auto reply = flash_start(w.app, "usb:1", false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->state, FlashState(busy[2]));
  EXPECT_EQ(w.probes, 0);
}

TEST(StartWirelessUpdate, AProbeThatThrowsAnswersItsText) {
  WirelessApp w;
  // The probe's exception text becomes flash_start's error, and the run stays in
  // SelectingFirmware.
  w.probe_throws = true;
  w.add(pellion("usb:1", Transport::Usb));
  ASSERT_TRUE(prepare_firmware(w.app, bundle_firmware()));
  auto reply = flash_start(w.app, "usb:1", false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the probe fell over");
  EXPECT_TRUE(std::holds_alternative<fs::SelectingFirmware>(w.run().inner.lock()->state));
}

// Over the cable the live Wireless Pellion lets go of the keyboard first, whichever record it is;
// over Bluetooth only a connection to the record itself is closed.
TEST(StartWirelessUpdate, ClosesTheLiveConnectionFirst) {
  // connected is the record of the live connection. closed says whether flash_start must drop it.
  struct Row {
    const char* name;
    bool bundle;
    bool unreachable;
    std::string connected;  // the live connection's record
    bool closed;
  };
  // Both cable rows close the connection, whichever record it is on. Over Bluetooth only the row
  // whose live connection is the target usb:1 closes.
  const Row rows[] = {
      {"cable, another Wireless Pellion record", true, false, "ble:7", true},
      {"cable, the record itself", true, false, "usb:1", true},
      {"Bluetooth, another Wireless Pellion record", false, true, "ble:7", false},
      {"Bluetooth, the record itself", false, true, "usb:1", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WirelessApp w;
    w.hand_over();
    w.unreachable = r.unreachable;
    w.add(pellion("usb:1", Transport::Usb));
    {
      auto c = w.app.state<ConnectionState>().inner.lock();
      // The connection's transport follows the "ble" or "usb" prefix of its id.
      c->current.device = pellion(r.connected, r.connected.starts_with("ble") ? Transport::Ble : Transport::Usb);
      c->current.status = ConnectionPhase::Ready;
    }
    ASSERT_TRUE(prepare_firmware(w.app, r.bundle ? bundle_firmware() : radio_image()));
    ASSERT_TRUE(flash_start(w.app, "usb:1", false));
    // A closed connection shows as a snapshot with no device.
    EXPECT_EQ(!w.app.state<ConnectionState>().snapshot().device.has_value(), r.closed);
    w.take_job();
    w.wait_state("Updated");
  }
}

// ---- The update task ----

TEST(UpdateTask, FirmwareThatDoesNotFitThePlanIsRefusedWithoutAnEvent) {
  // A two-part image that no wireless plan accepts.
  const auto dual = testing::prepared_image(
      Image{Image::EmberlokDual{{std::vector<uint8_t>(16, 1), 0x0483, 0x1978}, {std::vector<uint8_t>(16, 2), 0x0483, 0x1978}}});
  struct Row {
    const char* name;
    UpdatePlan plan;
    PreparedRef firmware;
  };
  // Each row pairs a plan with firmware of the wrong shape for it: a radio plan given HEX, a dual
  // image or a bundle, and either bundle plan given a single image.
  const Row rows[] = {
      {"radio plan, Intel HEX", UpdatePlan::BluetoothKeyboard, testing::hex_firmware()},
      {"radio plan, dual image", UpdatePlan::BluetoothKeyboard, dual},
      {"radio plan, bundle", UpdatePlan::BluetoothKeyboard, bundle_firmware()},
      {"cable bundle plan, image", UpdatePlan::CableBundle, radio_image()},
      {"Bluetooth bundle plan, image", UpdatePlan::BluetoothBundle, radio_image()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WirelessApp w;
    WirelessJob job;
    job.device = "usb:1";
    job.firmware = r.firmware;
    job.plan = r.plan;
    // Registers the job in the cable slot, so the test can show the refusal gives the slot back.
    job.cable.emplace(w.app.state<CableUpdate>().shared);
    const auto seq = last_seq();
    auto result = update_task(w.app, std::move(job));
    ASSERT_FALSE(result);
    // A refusal is Kind::Other with no half and a fixed message.
    EXPECT_EQ(result.error(), (UpdateFailure{{Kind::Other, {}}, std::nullopt, "This firmware cannot be written that way."}));
    // The refusal comes before anything is announced or logged.
    EXPECT_TRUE(w.heard->take().empty());
    EXPECT_TRUE(entries_since(seq, kUpdateTarget).empty());
    // update_task consumed the job, and with it the registration, so the slot no longer reports a
    // running update.
    EXPECT_FALSE(w.app.state<CableUpdate>().shared->running());
  }
}

TEST(UpdateTask, EngineFailuresAsTheFlashViewShowsThem) {
  using Tag = dorn::update::UpdateErrorKind::Tag;
  struct Row {
    dorn::update::UpdateError error;
    UpdateFailure failure;
  };
  // Each field carries over as it is: the tag becomes the kind of the same name, and the list of
  // halves, the half and the message are kept unchanged.
  const Row rows[] = {
      {{{Tag::Cancelled, {}}, std::nullopt, "The update was cancelled."},
       {{Kind::Cancelled, {}}, std::nullopt, "The update was cancelled."}},
      {{{Tag::Other, {}}, dorn::core::Half::Left, "x"}, {{Kind::Other, {}}, dorn::core::Half::Left, "x"}},
      {{{Tag::Bundle, {}}, std::nullopt, "b"}, {{Kind::Bundle, {}}, std::nullopt, "b"}},
      {{{Tag::Rejected, {}}, dorn::core::Half::Right, "r"}, {{Kind::Rejected, {}}, dorn::core::Half::Right, "r"}},
      {{{Tag::NotReverted, {dorn::core::Half::Left, dorn::core::Half::Right}}, std::nullopt, "n"},
       {{Kind::NotReverted, {dorn::core::Half::Left, dorn::core::Half::Right}}, std::nullopt, "n"}},
      {{{Tag::NotConfirmed, {dorn::core::Half::Right}}, dorn::core::Half::Right, "c"}, {{Kind::NotConfirmed, {dorn::core::Half::Right}}, dorn::core::Half::Right, "c"}},
      {{{Tag::NotBackOnUsb, {}}, std::nullopt, "u"}, {{Kind::NotBackOnUsb, {}}, std::nullopt, "u"}},
  };
  for (const auto& r : rows) EXPECT_EQ(update_failure_from(r.error), r.failure) << r.error.debug();

  // Every kind reaches the view as the kind of its name, whatever the order of either list.
  const std::pair<Tag, Kind> kinds[] = {
      {Tag::Bundle, Kind::Bundle},
      {Tag::NoBootloader, Kind::NoBootloader},
      {Tag::AccessDenied, Kind::AccessDenied},
      {Tag::LowBattery, Kind::LowBattery},
      {Tag::RadioLinkDown, Kind::RadioLinkDown},
      {Tag::Downgrade, Kind::Downgrade},
      {Tag::Rejected, Kind::Rejected},
      {Tag::HalfGone, Kind::HalfGone},
      {Tag::Reverted, Kind::Reverted},
      {Tag::NotReverted, Kind::NotReverted},
      {Tag::NotConfirmed, Kind::NotConfirmed},
      {Tag::NotBackOnUsb, Kind::NotBackOnUsb},
      {Tag::Cancelled, Kind::Cancelled},
      {Tag::Other, Kind::Other},
  };
  for (const auto& [tag, kind] : kinds) {
    // The trace names the tag when its case fails.
    SCOPED_TRACE(dorn::update::kind_name(tag));
    EXPECT_EQ(update_failure_from({{tag, {}}, std::nullopt, "m"}).kind.kind, kind);
  }
}

// A too large radio image fails before anything is connected or sent.
TEST(UpdateTask, ATooLargeRadioImageFailsWithoutAnEvent) {
  WirelessApp w;
  // An unreachable cable and a Bluetooth record select the BluetoothKeyboard plan. The image is
  // one byte over kStm32ImageLimit, which gives the 245761 and 245760 in the message.
  w.unreachable = true;
  w.add(pellion("ble:1", Transport::Ble));
  ASSERT_TRUE(prepare_firmware(w.app, radio_image(dorn::update::kStm32ImageLimit + 1)));
  ASSERT_TRUE(flash_start(w.app, "ble:1", false));
  w.wait_state("UpdateFailed");
  // No progress event is sent, because the size check comes before any transfer starts.
  for (auto& [name, payload] : w.heard->take()) EXPECT_NE(name, "flash-update-progress") << payload;
  auto state = w.run().inner.lock()->state;
  auto& failed = std::get<fs::UpdateFailed>(state);
  EXPECT_EQ(failed.failure.message, "The image is too large (245761 bytes, maximum 245760).");
  // The recorded run equals a fresh one, so every step is still Pending.
  EXPECT_EQ(failed.run, new_update_run(UpdatePlan::BluetoothKeyboard, false)) << "no step was entered";
}

// ---- The cable update's registration ----

TEST(CableUpdateRegistration, GivenBackWhicheverWayTheTaskEnds) {
  // end finishes the job one way. run_ends marks the ways that go through run_wireless_update,
  // which also emit the run's final flash-state event.
  struct Row {
    const char* name;
    std::function<void(const framework::App&, WirelessJob)> end;
    bool run_ends;  // the run's end follows on the blocking pool
  };
  // The "failure" row hands update_task a job with no plan or firmware chosen to match. "never
  // started" only drops the job, since the lambda takes it by value.
  const Row rows[] = {
      {"failure", [](const framework::App& a, WirelessJob job) { (void)update_task(a, std::move(job)); }, false},
      {"success", [](const framework::App& a, WirelessJob job) {
         run_wireless_update(a, std::move(job), [](const framework::App&, WirelessJob) { return WirelessResult(dorn::update::UpdateOutcome::Flashed); });
       }, true},
      {"exception", [](const framework::App& a, WirelessJob job) {
         run_wireless_update(a, std::move(job), [](const framework::App&, WirelessJob) -> WirelessResult { throw std::runtime_error("boom"); });
       }, true},
      {"never started", [](const framework::App&, WirelessJob) {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WirelessApp w;
    auto& shared = *w.app.state<CableUpdate>().shared;
    WirelessJob job;
    job.device = "usb:1";
    job.firmware = radio_image();
    job.cable.emplace(w.app.state<CableUpdate>().shared);
    // Creating the job's registration is enough to make the slot report a running update.
    ASSERT_TRUE(shared.running());
    // Quitting waits on the slot: it is woken by the end, not by its 15 s.
    base::ManualClock clock;
    auto quit = std::async(std::launch::async, [&] { stop_cable_update(&w.app.state<CableUpdate>(), clock); });
    // Makes sure quitting is already asleep on the slot before the job ends.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    r.end(w.app, std::move(job));
    // Quitting returns in real time only if the job's end woke it, since its own timeout never
    // elapses.
    EXPECT_EQ(quit.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(shared.running());
    if (r.run_ends) {
      // The empty part matches any flash-state event.
      EXPECT_TRUE(w.heard->wait_for("flash-state", ""));
    }
  }
}

TEST(CableUpdateRegistration, ALaterRegistrationIsNeverWiped) {
  auto shared = std::make_shared<CableUpdateShared>();
  // The first registration is held in an optional so the test can destroy it while the second one
  // lives on.
  std::optional<CableUpdateRegistration> first(std::in_place, shared);
  auto first_flag = first->stop();
  // A second registration on the same slot replaces the first one's stop flag.
  CableUpdateRegistration second(shared);
  // The first flag is replaced but not set, so the earlier holder is not told to stop.
  EXPECT_FALSE(first_flag->load()) << "an earlier flag is let go without being set";
  // Destroying the replaced registration must leave the slot holding the second one's flag.
  first.reset();
  ASSERT_TRUE(shared->running());
  EXPECT_EQ(shared->stop, second.stop());
  // Moving a registration moves its claim on the slot with it.
  CableUpdateRegistration moved(std::move(second));
  EXPECT_TRUE(shared->running()) << "a moved-from registration gives nothing back";
  // release on the moved-to registration frees the slot.
  moved.release();
  EXPECT_FALSE(shared->running());
}

// ---- The run's end ----

struct Ended {
  const char* name;
  UpdatePlan plan;
  WirelessResult result;
  base::LogLevel level;
  std::string message;
  std::optional<std::string> detail;
  // Whether the finish clears the saved radio offer and sends a null radio-offer event.
  bool withdrawn;  // the radio offer
};

TEST(FinishWirelessUpdate, RecordsTheOutcome) {
  const UpdateFailure rejected{{Kind::Rejected, {}}, dorn::core::Half::Right, "the right half rejected the image"};
  // Both bundle outcomes withdraw the offer. A radio image written over Bluetooth keeps it, and so
  // does a failure.
  const Ended rows[] = {
      {"flashed over the cable", UpdatePlan::CableBundle, dorn::update::UpdateOutcome::Flashed, base::LogLevel::Info, "Update finished",
       std::nullopt, true},
      {"already current over Bluetooth", UpdatePlan::BluetoothBundle, dorn::update::UpdateOutcome::UpToDate, base::LogLevel::Info,
       "Both halves already carry this firmware", std::nullopt, true},
      {"radio image written", UpdatePlan::BluetoothKeyboard, dorn::update::UpdateOutcome::Flashed, base::LogLevel::Info,
       "Update finished", std::nullopt, false},
      {"failed", UpdatePlan::CableBundle, std::unexpected(rejected), base::LogLevel::Error, "The update failed",
       rejected.message, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WirelessApp w;
    // A stored offer, so that clearing it can be seen.
    w.app.state<RadioState>().inner.lock()->last_offer = RadioOffer{"usb:1", "3.0.0", std::nullopt, false};
    // A run caught in the middle: step 0 done, step 1 current, the first chip sending, and a wait
    // note showing.
    UpdateRun run = new_update_run(r.plan, false);
    run.steps[0].status = StepStatus::Done;
    run.steps[1].status = StepStatus::Current;
    run.chips[0].status = TransferStatus::Running;
    run.wait = WaitNote{UpdateWait{UpdateWaitKind::Confirming, {}}, "Confirming both halves..."};
    {
      auto f = w.run().inner.lock();
      f->state = fs::Updating{pellion("usb:1", Transport::Usb), run};
      // The flash holds usb:1 and has an arrival deferred for it. The finish has to release both.
      f->hold = FlashHold{"usb:1", std::nullopt, std::nullopt, true};
    }
    w.app.state<ConnectionState>().inner.lock()->deferred.insert("usb:1");
    const auto seq = last_seq();

    finish_wireless_update(w.app, "usb:1", r.plan, r.result);

    auto entries = entries_since(seq, kUpdateTarget);
    // Each outcome writes exactly one log entry, tied to the device.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, r.level);
    EXPECT_EQ(entries[0].message, r.message);
    EXPECT_EQ(entries[0].detail, r.detail);
    EXPECT_EQ(entries[0].device, "usb:1");

    // The expected run. The wait note is cleared either way. Success marks the current step Done
    // and every later step Skipped, and stores the outcome. Failure marks the current step and the
    // sending chip Failed.
    UpdateRun want = run;
    want.wait.reset();
    if (r.result) {
      want.steps[1].status = StepStatus::Done;
      // The BluetoothKeyboard plan has only two steps, so this loop skips nothing for that row.
      for (size_t i = 2; i < want.steps.size(); ++i) want.steps[i].status = StepStatus::Skipped;
      want.outcome = *r.result;
    } else {
      want.steps[1].status = StepStatus::Failed;  // pending steps stay pending
      want.chips[0].status = TransferStatus::Failed;
    }
    // Success ends in Updated and failure in UpdateFailed, with the failure carried along.
    const FlashState state = r.result ? FlashState(fs::Updated{want}) : FlashState(fs::UpdateFailed{want, r.result.error()});
    EXPECT_EQ(w.run().inner.lock()->state, state);
    // The hold record stays but is no longer held.
    EXPECT_FALSE(w.run().inner.lock()->hold->held);
    EXPECT_TRUE(w.app.state<ConnectionState>().inner.lock()->deferred.empty()) << "held arrivals handed on";

    std::vector<std::string> names;
    // A radio-offer event, when one is sent, must carry null and come after the flash-state event.
    for (auto& [name, payload] : w.heard->take()) {
      names.push_back(name);
      if (name == "radio-offer") {
        EXPECT_EQ(payload, "null");
      }
    }
    const std::vector<std::string> want_names =
        r.withdrawn ? std::vector<std::string>{"flash-state", "radio-offer"} : std::vector<std::string>{"flash-state"};
    EXPECT_EQ(names, want_names);
    EXPECT_EQ(w.app.state<RadioState>().inner.lock()->last_offer.has_value(), !r.withdrawn);
  }
}

// When no update is recorded, finishing changes no state. It still releases the hold, passes on
// the deferred arrival and sends one flash-state event.
TEST(FinishWirelessUpdate, OutsideAnUpdateOnlyLetsGo) {
  WirelessApp w;
  {
    auto f = w.run().inner.lock();
    f->state = fs::SelectingFirmware{};
    f->hold = FlashHold{"usb:1", std::nullopt, std::nullopt, true};
  }
  w.app.state<ConnectionState>().inner.lock()->deferred.insert("usb:1");
  finish_wireless_update(w.app, "usb:1", UpdatePlan::CableBundle, dorn::update::UpdateOutcome::Flashed);
  EXPECT_EQ(w.run().inner.lock()->state, FlashState(fs::SelectingFirmware{}));
  EXPECT_FALSE(w.run().inner.lock()->hold->held);
  EXPECT_TRUE(w.app.state<ConnectionState>().inner.lock()->deferred.empty());
  EXPECT_EQ(w.heard->named("flash-state").size(), 1u);
}

TEST(RunWirelessUpdate, AnExceptionInTheTaskEndsTheRunWithItsText) {
  WirelessApp w;
  // An Updating run is in place, so the task's end has a run to mark failed.
  w.run().inner.lock()->state = fs::Updating{pellion("usb:1", Transport::Usb), new_update_run(UpdatePlan::CableBundle, false)};
  const auto seq = last_seq();
  WirelessJob job;
  job.device = "usb:1";
  job.firmware = bundle_firmware();
  // The exception escapes the task. run_wireless_update turns its text into an Other failure with
  // no half.
  run_wireless_update(w.app, std::move(job), [](const framework::App&, WirelessJob) -> WirelessResult {
    throw std::runtime_error("the radio caught fire");
  });
  w.wait_state("UpdateFailed");
  auto state = w.run().inner.lock()->state;
  EXPECT_EQ(std::get<fs::UpdateFailed>(state).failure,
            (UpdateFailure{{Kind::Other, {}}, std::nullopt, "the radio caught fire"}));
  // One log entry: a fixed message, with the exception text as its detail.
  auto entries = entries_since(seq, kUpdateTarget);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "The update failed");
  EXPECT_EQ(entries[0].detail, "the radio caught fire");
}

}  // namespace
}  // namespace corvane
