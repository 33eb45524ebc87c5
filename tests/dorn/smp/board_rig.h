#pragma once
// Helpers of the tests against the SMP board model: CBOR maps built with the host's writer, and a
// reply's payload read back into a map.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dorn/smp/cbor.h"
#include "dorn/smp/client.h"

namespace smp_board_test {

namespace cbor = dorn::smp::cbor;
using Bytes = std::vector<uint8_t>;

inline cbor::Value map(std::vector<std::pair<std::string, cbor::Value>> entries) {
  cbor::Map m;
  for (auto& [k, v] : entries) m.emplace_back(cbor::Value::text(k), std::move(v));
  return cbor::Value(std::move(m));
}

// One raw request through the client, its reply decoded (a test failure when either fails).
inline cbor::Value ask(dorn::smp::SmpClient& client, dorn::smp::SmpOp op, uint8_t group, uint8_t id, const cbor::Value& body) {
  auto payload = client.request(op, group, id, cbor::encode(body));
  if (!payload) {
    ADD_FAILURE() << payload.error().text();
    return {};
  }
  auto reply = dorn::smp::decode_reply(*payload);
  if (!reply) {
    ADD_FAILURE() << reply.error().text();
    return {};
  }
  return *reply;
}

}  // namespace smp_board_test
