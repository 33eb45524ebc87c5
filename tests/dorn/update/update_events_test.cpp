// The progress events of an update run: a transfer's numbers reach the callback as `Transfer`, and
// events from several threads are delivered one at a time through the cell; the reporter declares an
// announced wait over once; a run's pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dorn/update/update_events.h"
#include "dorn/update/records.h"
#include "sim/virtual_clock.h"

namespace dorn::update {
namespace {

TEST(ReportProgress, TransferCarriesTheChipAndTheThreeNumbers) {
  std::vector<UpdateEvent> seen;
  ProgressCell cell([&](const UpdateEvent& e) { seen.push_back(e); });
  report_progress(cell, kChipStm32, {kTransferErasing, 0, 65536});
  report_progress(cell, kChipRight, {kTransferWriting, 4096, 65536});
  report_progress(cell, kChipLeft, {kTransferComplete, 65536, 65536});
  cell.send(update_event::RestartSkipped{});
  const std::vector<UpdateEvent> want = {
      update_event::Transfer{2, 0, 0, 65536}, update_event::Transfer{1, 1, 4096, 65536},
      update_event::Transfer{0, 3, 65536, 65536}, update_event::RestartSkipped{}};
  EXPECT_EQ(seen, want);
  // The tag byte is the variant's place.
  const std::pair<UpdateEvent, uint8_t> tags[] = {
      {update_event::Step{}, 0},        {update_event::Wait{}, 1},       {update_event::WaitOver{}, 2},
      {update_event::ChipStarted{}, 3}, {update_event::Transfer{}, 4},   {update_event::ChipFailed{}, 5},
      {update_event::Revert{}, 6},      {update_event::KeptInBootloader{}, 7}, {update_event::RestartSkipped{}, 8}};
  for (const auto& [event, tag] : tags) EXPECT_EQ(event_tag(event), tag);
}

TEST(ReportProgress, OneEventAtATimeWhateverTheThread) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  uint64_t delivered = 0;  // written only inside the callback
  ProgressCell cell([&](const UpdateEvent&) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    ++delivered;
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (uint8_t chip = 0; chip < 4; ++chip)
    threads.emplace_back([&cell, chip] {
      for (uint64_t i = 0; i < 2000; ++i) report_progress(cell, chip, {kTransferWriting, i, 2000});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(delivered, 8000u);
}

TEST(ProgressReporter, OneWaitOverPerAnnouncedWait) {
  using update_event::Wait;
  using update_event::WaitOver;
  std::vector<UpdateEvent> seen;
  ProgressReporter reporter([&](const UpdateEvent& e) { seen.push_back(e); });
  struct Call {
    enum { Announce, End, Report } what;
    WaitKind wait = WaitKind::ConnectingLeft;
  };
  // Ends with nothing announced, twice after one wait, and after a wait replaced by another.
  const Call calls[] = {{Call::End},
                        {Call::Announce, WaitKind::HalvesRestart},
                        {Call::Report},
                        {Call::End},
                        {Call::End},
                        {Call::Announce, WaitKind::ConnectingRight},
                        {Call::Announce, WaitKind::Confirming},
                        {Call::End},
                        {Call::End}};
  for (const auto& c : calls) {
    if (c.what == Call::Announce) reporter.announce(c.wait);
    if (c.what == Call::End) reporter.end_wait();
    if (c.what == Call::Report) reporter.report(update_event::Step{StepKind::Verifying});
  }
  const std::vector<UpdateEvent> want = {Wait{WaitKind::HalvesRestart}, update_event::Step{StepKind::Verifying},
                                         WaitOver{}, Wait{WaitKind::ConnectingRight}, Wait{WaitKind::Confirming},
                                         WaitOver{}};
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(reporter.notice_showing);

  // The mark is set before the callback hears of the wait.
  std::vector<bool> showing;
  ProgressReporter watched([&](const UpdateEvent&) { showing.push_back(watched.notice_showing); });
  watched.announce(WaitKind::Bootloader);
  watched.end_wait();
  EXPECT_EQ(showing, (std::vector<bool>{true, false}));

  // An upload reports through the reporter's own cell.
  seen.clear();
  report_progress(reporter.cell(), kChipRight, {kTransferWriting, 512, 1024});
  EXPECT_EQ(seen, (std::vector<UpdateEvent>{update_event::Transfer{kChipRight, kTransferWriting, 512, 1024}}));
}

TEST(UpdateOptions, PausesOfZeroTakeNoneAndTheDefaultsAreTheFlashRuns) {
  sim::VirtualClock clock;
  std::vector<base::SteadyTime> slept;
  clock.after_sleep([&](base::SteadyTime t) { slept.push_back(t); });
  const auto start = clock.now();
  UpdateOptions options;
  options.restart_delay = options.poll_interval = options.left_pause = std::chrono::nanoseconds::zero();
  for (auto d : {options.restart_delay, options.poll_interval, options.left_pause}) pause(clock, d);
  EXPECT_TRUE(slept.empty());
  pause(clock, std::chrono::seconds(3));
  EXPECT_EQ(slept, (std::vector<base::SteadyTime>{start + std::chrono::seconds(3)}));
  // A pause without a real end sleeps until the end of time rather than wrapping round.
  pause(clock, std::chrono::nanoseconds::max());
  EXPECT_EQ(slept.back(), base::SteadyTime::max());

  using std::chrono::seconds;
  const UpdateOptions flash_run;
  const std::chrono::nanoseconds durations[] = {flash_run.reply_timeout, flash_run.bootloader_wait,
                                                flash_run.open_timeout,  flash_run.restart_wait,
                                                flash_run.keyboard_wait, flash_run.restart_delay,
                                                flash_run.restart_deadline, flash_run.poll_interval,
                                                flash_run.left_pause,    flash_run.settle_wait};
  const std::chrono::nanoseconds want[] = {seconds(15), seconds(60), seconds(30), seconds(120), seconds(15),
                                           seconds(5),  seconds(180), seconds(3), seconds(5),   seconds(30)};
  EXPECT_TRUE(std::ranges::equal(durations, want));
  EXPECT_FALSE(flash_run.mtu || flash_run.writes || flash_run.chunk || flash_run.query);
  EXPECT_FALSE(flash_run.force || flash_run.keep_on_failure || flash_run.skip_restart || flash_run.cancelled());
  // The flag is shared: a set from the other side is seen by the run.
  auto other_side = flash_run.cancel;
  other_side->store(true);
  EXPECT_TRUE(flash_run.cancelled());
}

}  // namespace
}  // namespace dorn::update
