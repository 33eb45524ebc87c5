// The progress events of an update run: a transfer's numbers reach the callback as `Transfer`, and
// events from several threads are delivered one at a time through the cell.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dorn/update/progress.h"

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

}  // namespace
}  // namespace dorn::update
