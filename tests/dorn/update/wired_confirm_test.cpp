// What a restarted half runs and whether it keeps its image, asked of the Emberlok bridge model
// through the real libusb on a virtual clock; the build check and the failure marks on their own.
#include "dorn/update/wired_confirm.h"

#include <array>
#include <functional>

#include <gtest/gtest.h>

#include "cable_rig.h"
#include "dorn/wired/wired_error.h"

namespace {

using namespace std::chrono_literals;
using cable_test::Bytes;
using cable_test::CableRig;
using cable_test::kHash;
using cable_test::outcome;
using dorn::update::EmberlokHandle;
using dorn::update::ErrorChain;
using dorn::update::Half;
using dorn::update::RunningReport;
using dorn::wired::ConfirmMode;
namespace rr = dorn::update::running_report;

// Counts the captured log lines of `target` that contain `needle` anywhere. Each line adds one at
// most, so the tests that expect 1 also catch a message logged twice.
size_t count_lines(std::string_view target, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : cable_test::log_lines(target)) n += line.find(needle) != std::string::npos;
  return n;
}

// Every case gets a fresh rig and sends the first CONFIRM itself, so `wait_confirm_result` only
// polls and repeats. That is why the expected CONFIRM count includes the test's own request.
TEST(WaitConfirmResult, Scenarios) {
  struct Case {
    const char* name;
    sim::ConfirmScript script;
    uint8_t faults = 0;   // CONFIRM_RESULT reads lost on the bus first
    std::string result;   // "Done" or the failure
    size_t confirms;      // CONFIRM requests on the bus, the test's own first one and stalled attempts included
    std::string logged;   // a line that must be in the log
  };
  const Case cases[] = {
      {"done at once", {}, 0, "Done", 1, ""},
      {"busy, then done", {.first = 1, .polls = 4}, 0, "Done", 1, ""},
      {"idle for ever", {.first = 0, .polls = -1}, 0,
       "vendor request 0x87 failed: the bootloader never took the confirm (sent 3 times)", 3,
       "CONFIRM left Commit never took: the result block is still idle 250ms after it was sent; sending it again (2 of 2)"},
      {"busy for ever", {.first = 1, .polls = -1}, 0,
       "vendor request 0x87 failed: the bootloader did not finish the confirm within 10 s", 1, ""},
      {"the repeat stalls and the first one holds", {.first = 0, .polls = 8, .stall_repeat = true}, 0, "Done", 1 + 7,
       "CONFIRM left Commit: the repeat was refused, so the first one holds"},
      {"the repeat stalls and nothing comes", {.first = 0, .polls = -1, .stall_repeat = true}, 0,
       "vendor request 0x87 failed: the bootloader never took the confirm (sent 3 times)", 1 + 7 + 7, ""},
      {"a poll lost on the bus", {}, 10, "Done", 1, "CONFIRM_RESULT poll lost on the bus, asking again: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CableRig rig;
    rig.model.confirm_script(c.script);
    // Makes the model lose the first `faults` CONFIRM_RESULT reads. In the lost-poll case, ten
    // lost polls must still end in "Done" and leave exactly one matching log line.
    if (c.faults) rig.model.fault(0x87, c.faults);
    EmberlokHandle handle = rig.open();
    // A fatal assertion inside the loop returns from the whole test, so the cases after a failed
    // send are not run.
    ASSERT_TRUE(handle.bridge().confirm(Half::Left, ConfirmMode::Commit, kHash));
    const auto result = dorn::update::wait_confirm_result(handle, Half::Left, ConfirmMode::Commit, kHash);
    // One string column covers both outcomes: the state's debug text on success, the error's text
    // on failure.
    EXPECT_EQ(result ? result->state.debug() : result.error().text(), c.result);
    // 0x86 is the CONFIRM request. For "idle for ever", 3 is the test's own send plus two repeats,
    // matching the "(2 of 2)" log line.
    EXPECT_EQ(rig.sent(0x86), c.confirms);
    // An empty `logged` means the case checks no log line.
    if (!c.logged.empty()) {
      EXPECT_EQ(count_lines("dorn_update::wired", c.logged), 1u) << c.logged;
    }
  }
}

// After a refused repeat the wait starts over: 10 s of Busy from then, not from the first send.
TEST(WaitConfirmResult, RefusedRepeatRestartsTheDeadline) {
  CableRig rig;
  // The repeat is refused, so the wait has to fall back on the first CONFIRM still holding.
  rig.model.confirm_script({.first = 0, .polls = 6, .stall_repeat = true});
  EmberlokHandle handle = rig.open();
  ASSERT_TRUE(handle.bridge().confirm(Half::Right, ConfirmMode::Read, kHash));
  // The first repeat is refused at 255 ms; the block then turns Busy for good.
  rig.clock.after_sleep([&](base::SteadyTime) {
    // Once a second CONFIRM has gone out (the refused repeat), the block is switched to Busy for
    // good. From then on only the deadline can end the wait.
    if (rig.sent(0x86) > 1) rig.model.confirm_script({.first = 1, .polls = -1, .stall_repeat = true});
  });
  const auto result = dorn::update::wait_confirm_result(handle, Half::Right, ConfirmMode::Read, kHash);
  // Drops the hook so no later sleep rewrites the script.
  rig.clock.after_sleep(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "vendor request 0x87 failed: the bootloader did not finish the confirm within 10 s");
  // The repeat is refused at 255 ms and Busy then lasts 10 000 ms, so the wait must end no earlier
  // than 10 255 ms. A deadline counted from the first send would end around 10 000 ms.
  EXPECT_GE(rig.elapsed_ms(), 10'255);
}

// The report expected for a half running the written image (`kHash`). `confirmed` tells whether
// the half has also kept it.
RunningReport written(bool confirmed) { return rr::Written{kHash, confirmed}; }

TEST(ReadRunning, AnswersBecomeReports) {
  struct Case {
    const char* name;
    sim::ConfirmScript script;
    RunningReport want;
  };
  // A hash the Mismatch answer carries, so the report can name what the half runs instead.
  const Bytes other(32, 0x11);
  const Case cases[] = {
      {"Ok", {.status = 0}, written(true)},
      {"Already", {.status = 1}, written(true)},
      {"Running: written, not yet kept", {.status = 5}, written(false)},
      {"Mismatch", {.status = 2, .hash = other}, rr::Different{other, ""}},
      {"Unreadable", {.status = 3}, rr::Different{{}, ""}},
      {"WriteFail", {.status = 4}, rr::Problem{"The right half reported a write failure."}},
      {"unknown status", {.status = 9}, rr::Problem{"The right half returned an unknown status (0x09)."}},
      {"the other half answered", {.target = 1}, rr::Problem{"The right half's answer named the other half."}},
      {"no half named", {.target = 0}, rr::Problem{"The right half's answer named the other half."}},
      {"the half did not answer the bridge", {.rc = 1},
       rr::Problem{"The right half did not answer the bootloader within 2 s."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CableRig rig;
    rig.model.confirm_script(c.script);
    EmberlokHandle handle = rig.open();
    // Zero wait. The `rc = 1` case must then come back as a Problem instead of being asked again.
    const auto report = dorn::update::read_running(handle, Half::Right, kHash, rig.clock.now(), 0s);
    EXPECT_EQ(report, c.want);
    const auto confirms = rig.model.requests();
    ASSERT_FALSE(confirms.empty());
    // wValue packs mode and half: high byte 0 for Read and 1 for Commit, low byte 1 for left and 2
    // for right. So 0x0002 is Read of the right half, and KeepHalf expects 0x0101 for Commit of
    // the left.
    EXPECT_EQ(confirms.front().wValue, 0x0002);  // Read, right half
  }
}

// A half not up yet is asked again, at most 5 s apart, until it answers or the wait is over.
TEST(ReadRunning, AsksAgainUntilTheHalfAnswers) {
  CableRig rig;
  // Scripts the answer that makes the half count as not up yet.
  rig.model.confirm_script({.rc = 2});
  EmberlokHandle handle = rig.open();
  rig.clock.after_sleep([&](base::SteadyTime) {
    // The half comes up at 12 s. With asks at 0, 5 and 10 s logged as "not up yet", the ask at 15
    // s is the first to get an answer, hence three such lines and "read after 15 s".
    if (rig.elapsed_ms() >= 12'000) rig.model.confirm_script({.status = 5});
  });
  const auto report = dorn::update::read_running(handle, Half::Left, kHash, rig.clock.now(), 120s);
  rig.clock.after_sleep(nullptr);
  EXPECT_EQ(report, written(false));
  EXPECT_EQ(count_lines("dorn_update::wired", "left: not up yet with "), 3u);
  EXPECT_EQ(count_lines("dorn_update::wired", "left: read after 15 s: The left half came back running "), 1u);
}

// A bridge that refuses CONFIRM and STATUS alike is given up after 15 s, however long the wait.
TEST(ReadRunning, RefusedStatusEndsTheQuery) {
  CableRig rig;
  // -1 makes the model stall CONFIRM (0x86) and STATUS (0x83) on every request.
  rig.model.stall(0x86, -1);
  rig.model.stall(0x83, -1);
  EmberlokHandle handle = rig.open();
  const auto report = dorn::update::read_running(handle, Half::Left, kHash, rig.clock.now(), 120s);
  EXPECT_EQ(report, RunningReport(rr::Problem{
                        "Could not query the left half: the bootloader refused vendor request 0x86: it stalled."}));
  EXPECT_EQ(count_lines("dorn_update::wired", "left: gave up reading, the bridge has refused STATUS for 15 s: "), 1u);
  // Four refused STATUS reads fall inside the 15 s cut-off, and each refusal also logs what is on
  // USB.
  EXPECT_EQ(count_lines("dorn_update::wired", "the bridge refused STATUS as well: "), 4u);
  EXPECT_EQ(count_lines("dorn_update::wired", "on USB: 2e8b:0792 bootloader EmberlokV2"), 4u);
  // Giving up must not wait out the full 120 s the caller allowed.
  EXPECT_LT(rig.elapsed_ms(), 120'000);
}

// Same status codes as ReadRunning, but for a keep only Ok and Already succeed. Running (5) means
// the half did not keep the image, so it is a failure here.
TEST(KeepHalf, Answers) {
  struct Case {
    const char* name;
    sim::ConfirmScript script;
    std::string result;
  };
  const Case cases[] = {
      {"Ok", {.status = 0}, "ok"},
      {"Already", {.status = 1}, "ok"},
      {"Mismatch", {.status = 2}, "The left half is no longer running the image that was written."},
      {"Unreadable", {.status = 3}, "The left half could not read the hash of what it is running."},
      {"WriteFail", {.status = 4}, "The left half could not keep the new image."},
      {"Running", {.status = 5}, "The left half did not keep the new image."},
      {"unknown", {.status = 0x2A}, "The left half returned an unknown status (0x2a)."},
      {"the other half", {.target = 2}, "The left half's answer named the other half."},
      {"unreadable answer", {.rc = 3}, "The left half sent an unreadable answer."},
      {"never taken", {.first = 0, .polls = -1},
       "Could not read the left half's answer: vendor request 0x87 failed: the bootloader never took the confirm "
       "(sent 3 times)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CableRig rig;
    rig.model.confirm_script(c.script);
    EmberlokHandle handle = rig.open();
    // `outcome` turns success into "ok" and a failure into its message, so one string column holds
    // either.
    EXPECT_EQ(outcome(dorn::update::keep_half(handle, Half::Left, kHash)), c.result);
    ASSERT_FALSE(rig.model.requests().empty());
    EXPECT_EQ(rig.model.requests().front().wValue, 0x0101);  // Commit, left half
  }
}

// With CONFIRM stalled there is no answer to read, so the failure is reported as the request
// itself being refused.
TEST(KeepHalf, RefusedConfirm) {
  CableRig rig;
  rig.model.stall(0x86, -1);
  EmberlokHandle handle = rig.open();
  EXPECT_EQ(outcome(dorn::update::keep_half(handle, Half::Right, kHash)),
            "Could not tell the right half to keep the new image: the bootloader refused vendor request 0x86: it stalled");
}

// An MCUboot image: the 32-byte header with its version, a body, and a TLV area whose one hash entry
// is `hash` (32, 48 or 64 bytes: SHA-256, -384 or -512).
Bytes mcuboot_image(std::array<uint8_t, 3> version, uint32_t build, const Bytes& hash) {
  // Appends the low `n` bytes of `v`, least significant first. For example, `le(b, 32, 2)` appends
  // 0x20 0x00.
  auto le = [](Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const Bytes body(64, 0xA5);
  Bytes image;
  // MCUboot's header magic.
  le(image, 0x96f3b83d, 4);
  le(image, 0, 4);            // load address
  le(image, 32, 2);           // header size
  le(image, 0, 2);            // protected TLV size
  le(image, body.size(), 4);  // image size
  le(image, 0, 4);            // flags
  // Major and minor are one byte each, the revision is 16 bits and the build 32. With the 4 zero
  // bytes after it, the header adds up to 4+4+2+2+4+4+1+1+2+4+4 = 32, the size written at offset
  // 8.
  image.insert(image.end(), {version[0], version[1]});
  le(image, version[2], 2);
  le(image, build, 4);
  le(image, 0, 4);
  // The body follows straight after the 32-byte header, since the header size field says 32 and
  // the protected TLV size is 0.
  image.insert(image.end(), body.begin(), body.end());
  // Any size other than 32 or 48 gets 0x12, so callers must pass 32, 48 or 64 bytes.
  const uint16_t type = hash.size() == 32 ? 0x10 : hash.size() == 48 ? 0x11 : 0x12;
  // TLV info magic. The total length counts the 4-byte info header, the 4-byte entry header and
  // the hash, e.g. 72 for a 64-byte hash.
  le(image, 0x6907, 2);
  le(image, 4 + 4 + hash.size(), 2);
  le(image, type, 2);
  le(image, hash.size(), 2);
  image.insert(image.end(), hash.begin(), hash.end());
  return image;
}

// Bytes counting up from `first`, wrapping past 0xff. For example, `pattern(32, 0x81)` runs 81 to
// a0, which the mismatch message shows as its first and last four bytes.
Bytes pattern(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST(CheckBuilds, Cases) {
  using dorn::update::WrittenHalf;
  const Bytes left64 = pattern(64, 0x10), right48 = pattern(48, 0x80);
  dorn::update::Bundle bundle;
  bundle.name = "2.1.0";
  bundle.left_image = mcuboot_image({2, 1, 0}, 7, left64);
  bundle.right_image = mcuboot_image({2, 1, 0}, 7, right48);
  dorn::update::Bundle unnamed = bundle;  // its version from the left image's header
  unnamed.name = "release-7";
  // A right image with another version, so the unnamed bundle is checked against two different
  // headers.
  unnamed.right_image = mcuboot_image({2, 2, 0}, 1, right48);
  // Halves report only 32 bytes. The first case expects that a 32-byte prefix of a 48- or 64-byte
  // bundle hash still counts as a match.
  const auto prefix = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 32); };

  struct Case {
    const char* name;
    const dorn::update::Bundle* bundle;
    std::vector<WrittenHalf> records;
    std::string result;
  };
  const Case cases[] = {
      {"32 reported bytes of 64- and 48-byte hashes",
       &bundle,
       {{"2.1.0", {}, prefix(right48), Half::Right}, {"2.1.0+7", {}, prefix(left64), Half::Left}},
       "ok"},
      {"nothing reported yet: versions only", &bundle, {{"2.1.0", {}, std::nullopt, Half::Right}}, "ok"},
      {"a different hash",
       &bundle,
       {{"2.1.0", {}, pattern(32, 0x81), Half::Right}, {"2.1.0", {}, prefix(left64), Half::Left}},
       "The halves are on different builds: the right half is carrying 81828384…9d9e9fa0, the bundle is 2.1.0."},
      {"a longer report than the bundle's hash",
       &bundle,
       {{"2.1.0", {}, pattern(49, 0x80), Half::Right}},
       "The halves are on different builds: the right half is carrying 80818283…adaeafb0, the bundle is 2.1.0."},
      {"another version",
       &bundle,
       {{"2.0.9", {}, prefix(right48), Half::Right}, {"", {}, prefix(left64), Half::Left}},
       "The halves are on different builds: the right half is on 2.0.9, the left half is on (no version), the bundle "
       "is 2.1.0."},
      {"a name that is no version: the left header's",
       &unnamed,
       {{"2.1.0", {}, prefix(left64), Half::Left}, {"2.2.0", {}, prefix(right48), Half::Right}},
       "The halves are on different builds: the right half is on 2.2.0, the bundle is 2.1.0+7."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `check_builds` compares each record's version, and any hash reported, against the bundle. A
    // record with no hash (`nullopt`) is checked on its version alone.
    const auto checked = dorn::update::check_builds(*c.bundle, c.records);
    EXPECT_EQ(outcome(checked), c.result);
    if (!checked) {
      // The failure must carry a Mismatched error somewhere in its chain, whose text is the whole
      // user-facing message.
      const auto* mismatched = dorn::update::find_error<dorn::wired::Mismatched>(checked.error());
      ASSERT_NE(mismatched, nullptr);
      EXPECT_EQ(mismatched->text(), c.result);
    }
  }
}

// The name "nightly" is no version and the 40 zero bytes carry no header version, so the bundle
// side reads "(no version)".
TEST(CheckBuilds, NoVersionAnywhere) {
  dorn::update::Bundle bundle;
  bundle.name = "nightly";
  bundle.left_image = Bytes(40, 0);
  const std::vector<dorn::update::WrittenHalf> records = {{"1.0.0", {}, std::nullopt, Half::Left}};
  EXPECT_EQ(outcome(dorn::update::check_builds(bundle, records)),
            "The halves are on different builds: the left half is on 1.0.0, the bundle is (no version).");
}

TEST(TagWithHalf, ClosedLinkBecomesHalfGone) {
  using dorn::update::UpdateErrorKind;
  using Tag = UpdateErrorKind::Tag;
  struct Case {
    const char* name;
    ErrorChain chain;
    Tag kind;
    std::string message;
  };
  // A closed link turns into HalfGone even under added context or beneath another SMP error, and
  // its message is replaced. Other link failures such as Io keep their context and text.
  const dorn::smp::SmpError closed = dorn::smp::LinkError{dorn::smp::LinkError::Closed{}};
  const dorn::smp::SmpError io = dorn::smp::LinkError{dorn::smp::LinkError::Io{"broken pipe"}};
  const Case cases[] = {
      {"closed link under a context",
       dorn::update::context_over_value(closed, "Could not restart the right half out of MCUboot"), Tag::HalfGone,
       "The right half stopped responding"},
      {"another link failure", dorn::update::context_over_value(io, "Could not read the image state"), Tag::Other,
       "Could not read the image state: broken pipe"},
      {"a plain message", dorn::update::error_from_message("the link is closed"), Tag::Other, "the link is closed"},
      {"closed link under another SMP failure",
       std::make_shared<const dorn::update::ErrorNode>(dorn::update::ErrorNode{
           dorn::smp::SmpError(io).text(), dorn::update::context_over_value(closed, "Could not read the image state"),
           std::nullopt, io}),
       Tag::HalfGone, "The right half stopped responding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `tag_with_half` attaches the half, and `update_error_from` flattens the chain into kind,
    // half and message for comparison.
    const auto error = dorn::update::update_error_from(dorn::update::tag_with_half(Half::Right, c.chain));
    EXPECT_EQ(error.kind.tag, c.kind);
    EXPECT_EQ(error.half, Half::Right);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(NotConfirmedError, NamesTheFailedHalvesLeftFirst) {
  using dorn::update::HalfConfirm;
  using dorn::update::UpdateErrorKind;
  // The per-half failure's own text is not in the expected messages; only which halves failed
  // matters.
  const auto failed = dorn::update::error_from_message("no");
  struct Case {
    const char* name;
    std::vector<HalfConfirm> results;
    std::vector<Half> halves;
    std::optional<Half> half;
    std::string message;
  };
  // Halves are named left first whatever order the results come in. The half field is set only
  // when exactly one half failed. With no failed half, the message becomes "Flashing failed; "
  // plus the given reason.
  const Case cases[] = {
      {"both, right first", {{Half::Right, failed}, {Half::Left, failed}}, {Half::Left, Half::Right}, std::nullopt,
       "Flashing failed, the left and right side did not confirm."},
      {"the right only", {{Half::Right, failed}, {Half::Left, std::nullopt}}, {Half::Right}, Half::Right,
       "Flashing failed, the right side did not confirm."},
      {"none", {{Half::Right, std::nullopt}}, {}, std::nullopt, "Flashing failed; the halves went quiet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error =
        dorn::update::update_error_from(dorn::update::not_confirmed_error(c.results, "the halves went quiet"));
    // The kind stays NotConfirmed with the failed-halves list in every case, even an empty one.
    EXPECT_EQ(error.kind, (UpdateErrorKind{UpdateErrorKind::Tag::NotConfirmed, c.halves}));
    EXPECT_EQ(error.half, c.half);
    EXPECT_EQ(error.message, c.message);
  }
}

}  // namespace
