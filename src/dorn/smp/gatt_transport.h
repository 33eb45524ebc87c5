#pragma once
// SMP over Bluetooth: the board's SMP characteristic, written to and notified from.
#include <memory>

#include "dorn/core/gatt_link.h"
#include "dorn/smp/transport.h"

namespace dorn::smp {

class GattSmpTransport final : public SmpTransport {
 public:
  explicit GattSmpTransport(std::unique_ptr<core::GattLink> link) : link_(std::move(link)) {}

  size_t mtu() const override { return link_->mtu(); }
  std::expected<void, LinkError> send(std::span<const uint8_t> bytes) override;
  std::expected<std::optional<std::vector<uint8_t>>, LinkError> recv(std::chrono::milliseconds limit) override;

 private:
  std::unique_ptr<core::GattLink> link_;
};

}  // namespace dorn::smp
