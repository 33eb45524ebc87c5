/*
 * Exposes a simulated keyboard as a pair of GATT links sharing one State. Writes on either link
 * are recorded and handed to the keyboard, while recv on the notify link waits for the keyboard's
 * next report. drop and fail set flags under the state mutex and wake every waiting recv, which
 * then returns a not-connected error or throws.
 */
#include "sim/gatt_keyboard.h"

#include <stdexcept>

namespace sim {
namespace {

// One of the two characteristics: writes reach the keyboard, notifications come from it.
class Link final : public dorn::core::GattLink {
 public:
  // notify picks the role: the notify link delivers reports, and the other one only waits for a
  // drop or a failure.
  Link(std::shared_ptr<GattKeyboard::State> s, bool notify) : state_(std::move(s)), notify_(notify) {}

  size_t mtu() const override { return 244; }

  std::expected<std::vector<uint8_t>, dorn::core::BleError> read() override {
    return std::unexpected(dorn::core::BleError::platform("cannot read the keyboard's characteristic"));
  }

  // The write is recorded under the lock, but the keyboard is called after the lock is released,
  // because its report callback locks the same mutex.
  std::expected<void, dorn::core::BleError> write(std::span<const uint8_t> bytes) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->dropped) return std::unexpected(dorn::core::BleError::platform("Not connected"));
      state_->writes.emplace_back(bytes.begin(), bytes.end());
    }
    state_->keyboard.on_host_message(bytes);
    return {};
  }

  // failed is checked before dropped, so a failed backend throws even when the link was also
  // dropped.
  std::expected<std::optional<std::vector<uint8_t>>, dorn::core::BleError> recv(std::chrono::nanoseconds limit) override {
    std::unique_lock lock(state_->mutex);
    if (!notify_) {
      state_->ready.wait_for(lock, limit, [&] { return state_->dropped || state_->failed; });
      if (state_->failed) throw std::runtime_error("the Bluetooth backend failed");
      if (state_->dropped) return std::unexpected(dorn::core::BleError::platform("Not connected"));
      return std::nullopt;
    }
    state_->ready.wait_for(lock, limit, [&] { return state_->dropped || state_->failed || state_->keyboard.has_report(); });
    if (state_->failed) throw std::runtime_error("the Bluetooth backend failed");
    if (state_->dropped) return std::unexpected(dorn::core::BleError::platform("Not connected"));
    // Unlocked before calling the keyboard, as in write; next_report is reached even after a
    // timed-out wait, so its result decides whether a report is returned.
    lock.unlock();
    return state_->keyboard.next_report();
  }

 private:
  std::shared_ptr<GattKeyboard::State> state_;
  bool notify_;
};

}  // namespace

GattKeyboard::GattKeyboard(KeyboardSpec spec) : state_(std::make_shared<State>(std::move(spec))) {
  // A weak pointer keeps the keyboard's callback from holding alive the State that owns the
  // keyboard; once State is gone the callback does nothing.
  std::weak_ptr<State> weak = state_;
  state_->keyboard.set_on_report([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->ready.notify_all();
    }
  });
}

std::vector<Bytes> GattKeyboard::raw_writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

// on_open runs before the links are handed out, and both links share this state.
dorn::core::LiveLink GattKeyboard::link() {
  state_->keyboard.on_open();
  return {std::make_unique<Link>(state_, true), std::make_unique<Link>(state_, false)};
}

void GattKeyboard::drop() {
  std::lock_guard lock(state_->mutex);
  state_->dropped = true;
  state_->ready.notify_all();
}

void GattKeyboard::fail() {
  std::lock_guard lock(state_->mutex);
  state_->failed = true;
  state_->ready.notify_all();
}

}  // namespace sim
