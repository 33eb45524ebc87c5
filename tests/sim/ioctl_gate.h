#pragma once
// Routes a umockdev ioctl handler's signals to the node that answers for it, for as long as that node
// lives. umockdev's worker thread can emit on a handler after the node has detached it: a connection
// already waiting to be accepted, one the preload makes for an open that failed (it connects before it
// looks at the open's result, so a refused open is heard as a client too), or a call from a host that
// still has the file open. A node closes its gate first thing in its destructor: close() waits for a
// callback in progress, and a later call is answered with the gate's errno without the node.
#include <functional>
#include <memory>
#include <mutex>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace sim {

class IoctlGate {
 public:
  // `closed_errno` answers a read, write or ioctl that comes once the gate is closed.
  explicit IoctlGate(int closed_errno);
  ~IoctlGate();
  IoctlGate(const IoctlGate&) = delete;
  IoctlGate& operator=(const IoctlGate&) = delete;

  // `signal` is "handle-ioctl", "handle-read" or "handle-write"; `answer` completes the client and
  // says, as umockdev's handler does, whether it took the call.
  void route(UMockdevIoctlBase* handler, const char* signal, std::function<bool(UMockdevIoctlClient*)> answer);
  // "client-connected".
  void on_connected(UMockdevIoctlBase* handler, std::function<void()> connected);
  // No callback runs once this returns. Never call it from a callback.
  void close();

 private:
  struct State {
    std::mutex mutex;  // held through each callback
    bool open = true;
    int closed_errno;
  };
  std::shared_ptr<State> state_;
};

}  // namespace sim
