#pragma once
// The image-management and update-session commands against the SMP board model, the same on every
// link: image state and MCUboot's test, confirm and revert across restarts, listings cut short,
// resets, uploads with the board's offsets, and the update session's declare and close.
#include <string>
#include <vector>

#include "base/sha256.h"
#include "board_rig.h"
#include "dorn/smp/img.h"

namespace smp_board_test {

using dorn::smp::ImageSlot;

inline std::vector<ImageSlot> listing_of(BoardLink& link) {
  auto slots = dorn::smp::read_image_state(link.client());
  if (!slots) {
    ADD_FAILURE() << slots.error().text();
    return {};
  }
  return *slots;
}

inline void upload(BoardLink& link, const Bytes& image) {
  auto done = dorn::smp::upload_image(link.client(), 0, image, {});
  ASSERT_TRUE(done) << done.error().text();
}

// Marks, confirmations and restarts, and which image runs after them.
inline void image_life(const LinkMaker& make) {
  enum Step { Mark, MarkPermanent, Confirm, Reset };
  struct Case {
    const char* name;
    Knobs knobs;
    std::vector<Step> steps;
    bool runs_new;        // slot 0 holds the uploaded image at the end
    bool confirmed;       // and slot 0 is confirmed
    bool pending = false;  // slot 1 is marked at the end
    std::string fails = {};  // the text of the step that fails
  };
  const Case cases[] = {
      {"marked, never restarted", {}, {Mark}, false, true, true},
      {"test boot", {}, {Mark, Reset}, true, false},
      {"test boot, then back at the next restart", {}, {Mark, Reset, Reset}, false, true},
      {"test boot confirmed, kept", {}, {Mark, Reset, Confirm, Reset}, true, true},
      {"marked permanent", {}, {MarkPermanent, Reset, Reset}, true, true},
      {"back on the old image", {{"after_reset", "old"}}, {Mark, Reset}, false, true},
      {"mark applied, its answer lost", {{"lose_mark", true}}, {Mark}, false, true, true, "no reply within"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = make();
    const Bytes old_hash = link->board().running_hash();
    const Bytes image = make_image();
    const Bytes hash = *dorn::update::image_hash(image);
    upload(*link, image);
    link->board().set(c.knobs);
    std::string failure;
    for (Step step : c.steps) {
      if (!c.fails.empty()) link->expect_silence();
      std::expected<void, SmpError> r;
      if (step == Reset) {
        r = dorn::smp::reset_board(link->client());
      } else {
        auto slots = dorn::smp::set_image_state(link->client(), hash, step != Mark);
        if (!slots) r = std::unexpected(slots.error());
      }
      if (!r) failure = r.error().text();
      link->expect_answers();
    }
    if (c.fails.empty())
      EXPECT_EQ(failure, "");
    else
      EXPECT_TRUE(failure.starts_with(c.fails)) << failure;
    const auto slots = listing_of(*link);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].slot, 0u);
    EXPECT_TRUE(slots[0].active);
    EXPECT_EQ(slots[0].hash, c.runs_new ? hash : old_hash);
    EXPECT_EQ(slots[0].confirmed, c.confirmed);
    EXPECT_EQ(slots[1].slot, 1u);
    EXPECT_EQ(slots[1].hash, c.runs_new ? old_hash : hash);
    EXPECT_EQ(slots[1].pending, c.pending);
  }
}

// A board that never comes back after its restart: the reset is answered, then nothing is.
inline void never_back(const LinkMaker& make) {
  auto link = make();
  upload(*link, make_image());
  link->board().set({{"after_reset", "never"}});
  ASSERT_TRUE(dorn::smp::reset_board(link->client()));
  link->expect_silence();
  auto slots = dorn::smp::read_image_state(link->client());
  ASSERT_FALSE(slots);
  EXPECT_TRUE(slots.error().is<SmpError::Timeout>()) << slots.error().text();
}

// Listings cut short after a key (read as far as they go when the breaks close them), listings
// without their array, and a slot showing another image's hash.
inline void cut_listings(const LinkMaker& make) {
  struct Case {
    const char* name;
    Knobs knobs;
    std::string fails;  // empty: the listing reads
    ImageSlot last = {};  // the last entry as read
  };
  auto link = make();
  const Bytes old_hash = link->board().running_hash();
  const Bytes image = make_image();
  const Bytes hash = *dorn::update::image_hash(image);
  upload(*link, image);
  const ImageSlot whole{.version = "2.1.0.7", .hash = hash, .image = 0, .slot = 1, .bootable = true};
  const Case cases[] = {
      {"whole", {}, "", whole},
      {"cut after \"permanent\", three breaks", {{"cut", {{"key", "permanent"}, {"breaks", 3}}}}, "", whole},
      {"cut after \"hash\", three breaks", {{"cut", {{"key", "hash"}, {"breaks", 3}}}}, "",
       {.version = "2.1.0.7", .image = 0, .slot = 1}},
      {"cut after \"permanent\", two breaks", {{"cut", {{"key", "permanent"}, {"breaks", 2}}}}, "bad CBOR from the board"},
      {"cut after a key outside the entries", {{"cut", {{"key", "splitStatus"}, {"breaks", 1}}}}, "bad CBOR from the board"},
      {"another image's hash in slot 1", {{"slot1_hash", std::string(64, 'e')}}, "",
       {.version = "2.1.0.7", .hash = Bytes(32, 0xee), .image = 0, .slot = 1, .bootable = true}},
      {"no listing", {{"listing", "none"}}, "no \"images\" array in the image state"},
      {"a listing that is no array", {{"listing", "not_array"}}, "no \"images\" array in the image state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link->board().set(c.knobs);
    auto slots = dorn::smp::read_image_state(link->client());
    Knobs cleared = Knobs::object();
    for (const auto& [k, v] : c.knobs.items()) cleared[k] = nullptr;
    link->board().set(cleared);
    if (!c.fails.empty()) {
      ASSERT_FALSE(slots);
      EXPECT_TRUE(slots.error().text().starts_with(c.fails)) << slots.error().text();
      continue;
    }
    ASSERT_TRUE(slots) << slots.error().text();
    ASSERT_EQ(slots->size(), 2u);
    EXPECT_EQ((*slots)[0].hash, old_hash);
    EXPECT_EQ(slots->back(), c.last);
  }
}

// A reset succeeds whether or not the board answers before it restarts.
inline void resets(const LinkMaker& make) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "unanswered");
    auto link = make();
    if (!answered) {
      link->board().set({{"reset_unanswered", true}});
      link->expect_silence();
    }
    auto r = dorn::smp::reset_board(link->client());
    EXPECT_TRUE(r) << r.error().text();
    link->expect_answers();
    EXPECT_EQ(link->board().state()["restarts"], 1);
    const auto seen = link->board().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["op"], 2);
    EXPECT_EQ(seen[0]["group"], 0);
    EXPECT_EQ(seen[0]["id"], 5);
    EXPECT_EQ(seen[0]["keys"], Knobs::array());
  }
}

// Uploads with each of the board's offset answers: the board ends with the image in slot 1, its
// hash the TLV's, and the "sha" it was given the SHA-256 of the image.
inline void uploads(const LinkMaker& make) {
  struct Case {
    const char* name;
    Knobs knobs;
    std::optional<size_t> held = {};  // the board already holds this much of the image
    std::string fails = {};
  };
  const Bytes image = make_image({.body = 2500});
  const Case cases[] = {
      {"plain", {}},
      {"partly held", {}, 1000},
      {"held whole", {}, image.size()},
      {"offset repeated three times", {{"off", {{"mode", "repeat"}, {"times", 3}, {"from", 1}}}}},
      {"sent back", {{"off", {{"mode", "back"}, {"from", 1}}}}},
      {"no offset in an answer", {{"off", {{"mode", "absent"}, {"from", 1}}}}},
      {"offset repeated four times", {{"off", {{"mode", "repeat"}, {"times", 4}}}}, std::nullopt,
       "the board stopped taking the image at offset 0"},
      {"offset past the end", {{"off", {{"mode", "past"}}}}, std::nullopt,
       "the board asked for offset " + std::to_string(image.size() + 1) + " of a " + std::to_string(image.size()) +
           "-byte image"},
      {"rejected", {{"reject", true}}, std::nullopt, "the board refused: image header is not MCUboot's (group 1, rc 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = make();
    link->board().set(c.knobs);
    if (c.held) link->board().hold(image, *c.held);
    std::vector<dorn::smp::UploadProgress> seen;
    auto r = dorn::smp::upload_image(link->client(), 0, image, [&](const auto& p) { seen.push_back(p); });
    if (!c.fails.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.fails);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().phase, dorn::smp::UploadProgress::Phase::Complete);

    const auto records = link->board().records();
    ASSERT_EQ(records["uploads"].size(), 1u);
    const auto& done = records["uploads"][0];
    EXPECT_EQ(done["len"], image.size());
    EXPECT_EQ(done["sha_ok"], true);
    const auto sha = base::sha256(image);
    EXPECT_EQ(done["sha"], sim::SmpBoard::to_hex(sha));
    EXPECT_EQ(done["hash"], sim::SmpBoard::to_hex(*dorn::update::image_hash(image)));
    const auto& requests = records["requests"];
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["keys"], Knobs({"off", "image", "len", "sha", "data"}));
    EXPECT_EQ(requests[0]["body"]["sha"], sim::SmpBoard::to_hex(sha));
    for (size_t i = 1; i < requests.size(); ++i)
      if (requests[i]["body"]["off"] != 0) {
        EXPECT_EQ(requests[i]["keys"], Knobs({"off", "data"}));
      }
    if (c.held == image.size()) {
      EXPECT_EQ(requests.size(), 1u);
    }
    const auto slots = listing_of(*link);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[1].hash, *dorn::update::image_hash(image));
  }
}

// The update session: a declaration opens it (the same one again answers its state), the close
// ends it, a second close finds none, and a declaration asking for both halves again opens another.
inline void update_session(const LinkMaker& make) {
  auto link = make();
  auto& client = link->client();
  const Bytes running = link->board().running_hash();
  const dorn::smp::DeclareRequest request{.lslot = Bytes(32, 1), .lup = Bytes(32, 2), .rslot = Bytes(32, 3),
                                          .rup = Bytes(32, 4), .ver = "release-7"};
  auto opened = dorn::smp::declare_update(client, request);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, (dorn::smp::DeclareReply{.ver = "release-7", .lhash = running, .rtag = std::nullopt, .next = 1,
                                              .next_raw = 1, .id = 1, .ttl = 120, .open = true, .rseen = true}));
  auto again = dorn::smp::declare_update(client, request);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 1u);

  // What a board leaves out reads as the defaults.
  link->board().set({{"omit", {"guard", "rtag", "next", "ttl", "rseen"}}, {"rtag", "0303"}});
  auto sparse = dorn::smp::declare_update(client, request);
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->guard);
  EXPECT_EQ(sparse->rtag, std::nullopt);
  EXPECT_EQ(sparse->next, 0);
  EXPECT_EQ(sparse->ttl, 0u);
  EXPECT_FALSE(sparse->rseen);
  EXPECT_TRUE(sparse->rdone);
  link->board().set({{"omit", nullptr}});

  auto closed = dorn::smp::close_update(client, 1);
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(closed->open);
  EXPECT_EQ(closed->id, 1u);
  auto none = dorn::smp::close_update(client, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the board refused: no update session is open (group 66, rc 11)");

  // Writing both halves again is asked with "redo" and opens the next session.
  auto redo = request;
  redo.redo = true;
  auto reopened = dorn::smp::declare_update(client, redo);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(reopened->id, 2u);
  EXPECT_TRUE(reopened->open);

  const auto seen = link->board().requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5]["keys"], Knobs({"lslot", "lup", "rslot", "rup", "ver", "redo"}));
  EXPECT_EQ(seen[5]["body"]["redo"], true);
  EXPECT_EQ(seen[0]["group"], 67);
  EXPECT_EQ(seen[0]["id"], 0);
  EXPECT_EQ(seen[0]["op"], 2);
  EXPECT_EQ(seen[0]["keys"], Knobs({"lslot", "lup", "rslot", "rup", "ver"}));
  EXPECT_EQ(seen[3]["id"], 2);
  EXPECT_EQ(seen[3]["keys"], Knobs({"id"}));
  EXPECT_EQ(seen[3]["body"]["id"], 1);
}

}  // namespace smp_board_test
