#include "sim/ioctl_gate.h"

#include <umockdev.h>

namespace sim {
namespace {

// One connected signal. The handler owns it (freed when the handler goes or the signal is
// disconnected), so it outlives any emission; the state it shares with the gate says whether the
// node is still there.
template <typename Fn, typename State>
struct Route {
  std::shared_ptr<State> state;
  Fn fn;
};

template <typename R>
void free_route(gpointer route, GClosure*) {
  delete static_cast<R*>(route);
}

}  // namespace

IoctlGate::IoctlGate(int closed_errno) : state_(std::make_shared<State>()) { state_->closed_errno = closed_errno; }

IoctlGate::~IoctlGate() { close(); }

void IoctlGate::route(UMockdevIoctlBase* handler, const char* signal, std::function<bool(UMockdevIoctlClient*)> answer) {
  using R = Route<std::function<bool(UMockdevIoctlClient*)>, State>;
  const auto call = +[](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) -> gboolean {
    auto& r = *static_cast<R*>(data);
    std::lock_guard lock(r.state->mutex);
    if (r.state->open) return r.fn(client) ? TRUE : FALSE;
    umockdev_ioctl_client_complete(client, -1, r.state->closed_errno);
    return TRUE;
  };
  g_signal_connect_data(handler, signal, G_CALLBACK(call), new R{state_, std::move(answer)}, &free_route<R>,
                        GConnectFlags(0));
}

void IoctlGate::on_connected(UMockdevIoctlBase* handler, std::function<void()> connected) {
  using R = Route<std::function<void()>, State>;
  const auto call = +[](UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
    auto& r = *static_cast<R*>(data);
    std::lock_guard lock(r.state->mutex);
    if (r.state->open) r.fn();
  };
  g_signal_connect_data(handler, "client-connected", G_CALLBACK(call), new R{state_, std::move(connected)},
                        &free_route<R>, GConnectFlags(0));
}

void IoctlGate::close() {
  std::lock_guard lock(state_->mutex);
  state_->open = false;
}

}  // namespace sim
