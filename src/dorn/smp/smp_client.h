#pragma once
// One board's SMP client: frames a CBOR payload behind the 8-byte SMP header, numbers it, sends it
// through its transport and waits (on the injected clock's time) for the reply with the same
// number. One request at a time, from one blocking task.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "dorn/smp/cbor.h"
#include "dorn/smp/smp_error.h"
#include "dorn/smp/transport.h"

namespace dorn::smp {

enum class SmpOp : uint8_t { Read = 0, ReadRsp = 1, Write = 2, WriteRsp = 3 };

std::string_view op_name(uint8_t op);

inline constexpr size_t kHeaderSize = 8;
inline constexpr std::chrono::milliseconds kDefaultTimeout{15000};

class SmpClient {
 public:
  // `mtu` and `request_limit` start as the transport's size; the owner lowers `request_limit` from
  // the board's parameters.
  SmpClient(std::unique_ptr<SmpTransport> transport, base::Clock& clock, std::chrono::milliseconds timeout = kDefaultTimeout);

  std::expected<std::vector<uint8_t>, SmpError> request(SmpOp op, uint8_t group, uint8_t id, std::span<const uint8_t> payload);

  // The clock the client waits on; the commands built on it pause on the same one.
  base::Clock& clock() const { return *clock_; }

  std::vector<uint8_t> rx;
  std::chrono::milliseconds timeout;
  std::unique_ptr<SmpTransport> transport;
  size_t mtu = 0;
  size_t request_limit = 0;
  uint8_t seq = 0;

 private:
  base::Clock* clock_;
};

// The reply's one CBOR item.
std::expected<cbor::Value, SmpError> decode_reply(std::span<const uint8_t> payload);

// A reply's failure, from its "err" map or its top-level "rc"; `default_group` names the group a
// code belongs to when the reply does not.
std::expected<void, SmpError> check_reply_rc(const cbor::Value& reply, uint16_t default_group);

}  // namespace dorn::smp
