#pragma once
// GATT links on BlueZ. `AcquiredLink` writes and receives through the sockets BlueZ hands out with
// AcquireWrite and AcquireNotify; `DbusLink` writes with WriteValue and receives the
// characteristic's PropertiesChanged signals through its thread "dorn-ble-notify", which ends when
// the link is released. Both hold the shared bus connection, so they outlive the backend that
// opened them.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "dorn/ble/backend.h"
#include "dorn/ble/bus.h"

namespace dorn::ble {

[[nodiscard]] std::expected<std::unique_ptr<GattLink>, BleError> open_acquired_link(std::shared_ptr<Bus> bus,
                                                                                    const std::string& path,
                                                                                    bool notify, base::Clock& clock);
[[nodiscard]] std::expected<std::unique_ptr<GattLink>, BleError> open_dbus_link(std::shared_ptr<Bus> bus,
                                                                                const std::string& path,
                                                                                LinkFlags flags, base::Clock& clock);

// The body of "dorn-ble-notify": each "Value" change of the subscription goes to `queue` as one
// entry, until the subscription ends (the link or the connection let go) or a value finds the
// queue's receiver gone.
void run_notify_receiver(Subscription subscription, base::Sender<std::vector<uint8_t>> queue);

}  // namespace dorn::ble
