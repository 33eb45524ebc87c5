/*
 * Runs the board model as a python3 child joined by two pipes, with each message sent as a kind
 * byte, a big-endian 32-bit length and a body. A frame goes as 'R' or 'F', preceded by 'T' with
 * the test clock's time when one is set. The board answers with 'F' chunks, ended by a message of
 * any other kind. JSON commands go as 'J' and expect one 'J' back. Both halves share the one
 * process, so each exchange holds mutex_ from its first write to its last read. SmpSide builds the
 * JSON commands and tags those for the right half.
 */
#include "sim/smp_board.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace sim {
namespace {

// Loops over partial writes and retries on EINTR; any other error or a zero write gives false.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// A zero read means end of file, so a child that exits mid-message gives false instead of a hang.
bool read_all(int fd, std::span<uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The board's own SmpSide is the left half and points back at this board.
SmpBoard::SmpBoard(std::string name, bool with_right) : SmpSide(*this, false), name_(std::move(name)) {
  int in[2], out[2];
  // Close-on-exec keeps every pipe end out of the child except the two that dup2 places on its
  // standard input and output.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipes for the SMP board");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = CORVANE_SMP_BOARD_SCRIPT;
  std::string right = "--right";
  std::vector<char*> args{const_cast<char*>("/usr/bin/python3"), script.data(), name_.data(), nullptr};
  // Inserted before the null terminator, so argv becomes python3, script, name, --right.
  if (with_right) args.insert(args.end() - 1, right.data());
  // The model runs as a plain python3: without the preloaded libraries of the test's own wrapper.
  std::vector<char*> env;
  // Copies the parent's environment pointers, leaving out only LD_PRELOAD.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LD_PRELOAD=")) env.push_back(*e);
  env.push_back(nullptr);
  int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps the write end of the child's input and the read end of its output; the
  // child's ends are closed, so each side sees end of file when the other closes.
  to_ = in[1];
  from_ = out[0];
  if (r != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start the SMP board model");
  }
}

SmpBoard::~SmpBoard() {
  // The model ends when its input does (and fails any write still on its way out).
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void SmpBoard::put(char kind, std::span<const uint8_t> body) {
  const auto n = static_cast<uint32_t>(body.size());
  // A 300-byte body gives the head kind, 0, 0, 1, 0x2C.
  const uint8_t head[5] = {static_cast<uint8_t>(kind), static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  // put still returns after a failure; the read that follows then fails as well.
  if (!write_all(to_, head) || !write_all(to_, body)) ADD_FAILURE() << "the SMP board " << name_ << " went away";
}

std::optional<std::pair<char, SmpBoard::Bytes>> SmpBoard::get() {
  uint8_t head[5];
  if (!read_all(from_, head)) {
    ADD_FAILURE() << "the SMP board " << name_ << " went away";
    return std::nullopt;
  }
  Bytes body(static_cast<size_t>(head[1]) << 24 | static_cast<size_t>(head[2]) << 16 | static_cast<size_t>(head[3]) << 8 |
             head[4]);
  // A short body returns none without reporting the failure a second time.
  if (!read_all(from_, body)) return std::nullopt;
  return std::pair(static_cast<char>(head[0]), std::move(body));
}

void SmpBoard::set_clock(const base::Clock* clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
}

SmpAnswer SmpBoard::frame(bool right, std::span<const uint8_t> frame) {
  std::lock_guard lock(mutex_);
  if (clock_) {
    // Milliseconds since the clock's epoch, sent big-endian: 1500 ms ends in the bytes 0x05, 0xDC.
    const auto ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count());
    uint8_t time[8];
    for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(ms >> (56 - 8 * i));
    put('T', time);
  }
  put(right ? 'R' : 'F', frame);
  SmpAnswer answer;
  // Gathers 'F' chunks until another kind arrives. An 'E' carries a JSON end record whose "errors"
  // become test failures and whose "drop" flag is copied. Any other kind, or a broken pipe, just
  // ends the answer.
  while (auto m = get()) {
    if (m->first == 'F') {
      answer.chunks.push_back(std::move(m->second));
      continue;
    }
    if (m->first == 'E') {
      const json end = json::parse(m->second);
      for (const auto& e : end["errors"]) ADD_FAILURE() << "SMP board " << name_ << ": " << e.get<std::string>();
      answer.dropped = end.value("drop", false);
    }
    break;
  }
  return answer;
}

SmpBoard::json SmpBoard::command(const json& c) {
  std::lock_guard lock(mutex_);
  const std::string text = c.dump();
  put('J', std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto m = get();
  // A gone board or a reply of the wrong kind gives an empty object, so callers' value() lookups
  // fall back to their defaults.
  if (!m || m->first != 'J') return json::object();
  json answer = json::parse(m->second);
  if (answer.contains("error")) ADD_FAILURE() << "SMP board " << name_ << ": " << answer["error"].get<std::string>();
  return answer;
}

SmpAnswer SmpSide::answer(std::span<const uint8_t> frame) { return board_->frame(right_, frame); }

SmpSide::json SmpSide::command(json c) {
  // Only the right half's commands carry "half"; the left half's have none.
  if (right_) c["half"] = "right";
  return board_->command(c);
}

void SmpSide::set(const json& knobs) {
  // Null knobs send no command at all.
  if (!knobs.is_null()) command({{"cmd", "knobs"}, {"set", knobs}});
}
SmpSide::json SmpSide::records() { return command({{"cmd", "records"}}); }
SmpSide::json SmpSide::state() { return command({{"cmd", "state"}}); }

void SmpSide::install(int slot, std::span<const uint8_t> image, std::optional<bool> confirmed) {
  json c{{"cmd", "install"}, {"slot", slot}, {"image", SmpBoard::to_hex(image)}};
  if (confirmed) c["confirmed"] = *confirmed;
  command(c);
}

void SmpSide::hold(std::span<const uint8_t> image, size_t upto) {
  command({{"cmd", "hold"}, {"image", SmpBoard::to_hex(image)}, {"upto", upto}});
}

void SmpSide::mark(bool permanent) { command({{"cmd", "mark"}, {"permanent", permanent}}); }

bool SmpSide::confirm(std::span<const uint8_t> hash) {
  json c{{"cmd", "confirm"}};
  if (!hash.empty()) c["hash"] = SmpBoard::to_hex(hash);
  // A reply without "ok" counts as not confirmed.
  return command(c).value("ok", false);
}

void SmpSide::restart() { command({{"cmd", "restart"}}); }
void SmpSide::wake() { command({{"cmd", "wake"}}); }
void SmpSide::go_away(const json& away) {
  json c = away;
  c["cmd"] = "away";
  command(c);
}

SmpSide::Bytes SmpSide::tlv_hash(std::span<const uint8_t> image) {
  const json h = command({{"cmd", "hash"}, {"image", SmpBoard::to_hex(image)}})["hash"];
  // A missing or non-string hash yields empty bytes.
  return h.is_string() ? SmpBoard::from_hex(h.get<std::string>()) : Bytes{};
}

SmpSide::Bytes SmpSide::running_hash() {
  return SmpBoard::from_hex(state()["slots"][0]["hash"].get<std::string>());
}

SmpBoard::Bytes SmpBoard::from_hex(const std::string& hex) {
  Bytes out;
  // Reads pairs of hex digits, so a trailing odd digit is dropped: "abc" gives one byte, 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string SmpBoard::to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High nibble first: 0x5A becomes "5a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace sim
