/*
 * Opens SMP clients to either half over a BlueZ-backed GATT link, reads a half's image state, and
 * ends the board's update session. open_smp_link scans, picks the board by the options' query and
 * connects to the service that matches the half. It then sizes requests: an explicit chunk wins;
 * otherwise link_ask_buffers asks the board, and the answer is capped at writes × per-write bytes.
 * read_half_image_state and close_update_session each open their own link through it and drop that
 * link on return.
 */
#include "dorn/update/ble_link.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "dorn/ble/bluez.h"
#include "dorn/ble/select.h"
#include "dorn/ble/uuids.h"
#include "dorn/smp/gatt_transport.h"

namespace dorn::update {

namespace {

constexpr std::string_view kLog = "dorn_update::ble";
// Messages about the board's buffers go under this tag, and connection messages under kLog.
constexpr std::string_view kLinkClientLog = "dorn_smp::client";

// The largest request the SMP header can describe: its 8 bytes and a 16-bit payload length.
constexpr size_t kLinkRequestCap = 8 + std::numeric_limits<uint16_t>::max();
// Used when no --writes is given: with 244-byte writes the request cap is 5 × 244 = 1220 bytes.
constexpr uint32_t kLinkDefaultWrites = 5;
// A board buffer this small cannot hold a request; such a claim is not believed.
constexpr uint64_t kLinkSmallestBuffer = 8;

// Only the left half is worded as "the board"; this text is the outer error of every failed open.
std::string_view link_open_failure(Half half) {
  return half == Half::Left ? "Could not reach the board over Bluetooth"
                            : "Could not reach the right half over Bluetooth";
}

// Bluetooth failures become SMP I/O link errors that carry the Bluetooth text, so every open
// failure has the same error type.
smp::SmpError link_ble_failure(ble::BleError error) {
  return smp::SmpError(smp::LinkError::Io{ble::ble_error_text(std::move(error))});
}

// An integer of the reply that fits 32 bits unsigned.
std::optional<uint64_t> link_u32(const smp::cbor::Value& reply, std::string_view key) {
  const auto* value = reply.find(key);
  if (!value) return std::nullopt;
  auto n = value->as_int();
  // Non-integers, negative values and values above 2^32−1 are treated as absent, so the caller
  // falls back as if the field were missing.
  if (!n || *n < 0 || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

// Settles the request size with the board's mcumgr parameters; never fails the link.
void link_ask_buffers(smp::SmpClient& client) {
  // request_limit is left at the per-write size that open_smp_link set, so each request fits one
  // write.
  const auto one_per_write = [&] {
    base::info(kLinkClientLog, "the board does not report its buffers; one request per write ({})",
               client.request_limit);
  };
  // A read of command 6 of the OS group with an empty map; its reply is read as the board's mcumgr
  // parameters.
  auto payload = client.request(smp::SmpOp::Read, smp::kGroupOs, 6, smp::cbor::encode(smp::cbor::Map{}));
  // A transport failure is moved into the same expected as a decode failure, so one check covers
  // both.
  auto reply = payload ? smp::decode_reply(*payload) : std::unexpected(std::move(payload).error());
  if (!reply) {
    base::warn(kLinkClientLog, "could not ask the board about its buffers ({}); keeping {} per request",
               reply.error().text(), client.request_limit);
    return;
  }
  if (auto checked = smp::check_reply_rc(*reply, smp::kGroupOs); !checked) {
    // A remote rc means the board answered but lacks the command, which is treated like a board
    // without parameters; any other failure keeps the limit with a warning instead.
    if (const auto* remote = checked.error().get<smp::SmpError::Remote>()) {
      base::debug(kLinkClientLog, "no mcumgr parameters on this board: {} (rc {})", remote->meaning, remote->rc);
      one_per_write();
    } else {
      base::warn(kLinkClientLog, "could not ask the board about its buffers ({}); keeping {} per request",
                 checked.error().text(), client.request_limit);
    }
    return;
  }
  const auto size = link_u32(*reply, "buf_size");
  const auto count = link_u32(*reply, "buf_count");
  if (!size || !count) {
    base::debug(kLinkClientLog, "an mcumgr-parameters reply with no sizes in it");
    one_per_write();
    return;
  }
  // For example, buf_size 8 is refused and the limit stays as it is, while 9 would be accepted.
  if (*size <= kLinkSmallestBuffer) {
    base::warn(kLinkClientLog, "the board claims a {}-byte buffer; keeping {}", *size, client.request_limit);
    return;
  }
  // buf_size 2475 gives a limit of 2475; anything above 8 + 65535 = 65543 is clipped to 65543.
  client.request_limit = static_cast<size_t>(std::min<uint64_t>(*size, kLinkRequestCap));
  base::info(kLinkClientLog, "the board reassembles {} bytes ({} buffers); {} per request, {} per write", *size,
             *count, client.request_limit, client.mtu);
}

}  // namespace

std::expected<smp::SmpClient, ErrorChain> open_smp_link(const UpdateOptions& options, Half half) {
  const auto failed = [&](smp::SmpError error) {
    return std::unexpected(context_over_value(std::move(error), link_open_failure(half)));
  };
  base::Clock& clock = *options.clock;
  std::unique_ptr<ble::GattLink> link;
  {
    // The backend lives only for the connection; the link outlives it.
    auto backend = ble::BluezBackend::open(clock);
    if (!backend) return failed(link_ble_failure(ble::BleError::NoAdapter{}));
    auto boards = backend->scan();
    if (!boards) return failed(link_ble_failure(std::move(boards).error()));
    auto board = ble::find_board(*boards, options.query);
    // Discovery stops once the scan is done, before any connect, whether or not a board was found.
    backend->stop_discovery();
    if (!board) return failed(std::move(board).error());
    // The right half is reached through a different service and characteristic on the same board.
    const bool right = half == Half::Right;
    auto connected = backend->connect_with(board->path, right ? ble::kSmpService : ble::kMcumgrService,
                                           right ? ble::kSmpCharacteristic : ble::kMcumgrCharacteristic,
                                           ble::LinkFlags{.notify = true, .acquire = true, .with_response = false});
    if (!connected) return failed(link_ble_failure(std::move(connected).error()));
    link = std::move(*connected);
  }
  // An mtu option overrides the link's own MTU; this one value is both the write size and the
  // starting request limit.
  const size_t per_write = options.mtu ? size_t{*options.mtu} : link->mtu();
  smp::SmpClient client(std::make_unique<smp::GattSmpTransport>(std::move(link)), clock,
                        std::chrono::ceil<std::chrono::milliseconds>(options.reply_timeout));
  client.mtu = per_write;
  client.request_limit = per_write;

  // An explicit chunk skips both the board query and the writes cap; it is only clipped to what
  // the header can describe.
  if (options.chunk) {
    client.request_limit = std::min<size_t>(*options.chunk, kLinkRequestCap);
  } else {
    link_ask_buffers(client);
    // Zero writes is raised to 1, so the cap is never below one write. At 244 bytes, 5 writes give
    // 1220: this replaces a board-reported 2475 but leaves a board-reported 1000 in place.
    const uint32_t writes = std::max<uint32_t>(options.writes.value_or(kLinkDefaultWrites), 1);
    const uint64_t limit = uint64_t{writes} * per_write;
    if (limit < client.request_limit) {
      base::info(kLog, "board reports {} per request; using {} ({} writes) — pass --chunk or --writes to override",
                 client.request_limit, limit, writes);
      client.request_limit = static_cast<size_t>(std::min<uint64_t>(limit, kLinkRequestCap));
    }
  }
  base::debug(kLog, "connected, {} bytes per write, {} per request", client.mtu, client.request_limit);
  return client;
}

std::expected<std::vector<smp::ImageSlot>, ErrorChain> read_half_image_state(const BleRunContext& run, Half half,
                                                                             bool quiet) {
  // The wait covers only the connect, not the image-state read that follows.
  if (!quiet) run.reporter.announce(half == Half::Left ? WaitKind::ConnectingLeft : WaitKind::ConnectingRight);
  auto client = open_smp_link(run.options, half);
  if (!quiet) run.reporter.end_wait();
  if (!client) return std::unexpected(std::move(client).error());
  auto slots = smp::read_image_state(*client);
  if (!slots)
    return std::unexpected(context_over_value(std::move(slots).error(),
                                              fmt::format("Could not read the {} half's image state", half_text(half))));
  return std::move(*slots);
}

void close_update_session(const BleRunContext& run, const SessionHandle& session) {
  // With no declared session there is nothing to close.
  if (!session.id) return;
  const uint32_t id = *session.id;
  // The left half's restart is taken to have ended the session, so no link is opened.
  if (session.left_restarted) {
    base::debug(kLog, "the left restarted, so update session {} is already gone", id);
    return;
  }
  run.reporter.announce(WaitKind::ConnectingLeft);
  auto client = open_smp_link(run.options, Half::Left);
  run.reporter.end_wait();
  if (!client) {
    base::debug(kLog, "could not close update session {}: {}", id, full_text(client.error()));
    return;
  }
  auto closed = smp::close_update(*client, id);
  if (!closed) {
    base::debug(kLog, "could not close update session {}: {}", id, closed.error().text());
    return;
  }
  // A session still reported open is only logged; there is no retry.
  if (closed->open) {
    base::debug(kLog, "the board still reports a session open after the close");
  } else {
    base::debug(kLog, "update session {} closed", id);
  }
}

}  // namespace dorn::update
