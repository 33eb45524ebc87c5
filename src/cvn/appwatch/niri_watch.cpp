// The niri backend: niri's IPC socket, asked for its event stream, tells the window list and the
// focus one JSON event per line (see niri_events.h).
//
// The start subscribes, reads the first burst under a 500 ms receive time-out (niri describes every
// window at once after the reply; a session without windows sends nothing), reports, and leaves the
// reading to the thread "cvn-appwatch-niri". That thread waits on the socket and on its stop request,
// and ends with the stream, with a failed read, or once the sink's channel is found closed after a
// line.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"
#include "base/utf8.h"
#include "base/worker.h"
#include "cvn/appwatch/niri_events.h"
#include "cvn/appwatch/watch_sink.h"

namespace cvn::appwatch {

namespace {

constexpr std::string_view kNiriSocketVar = "NIRI_SOCKET";
constexpr std::string_view kEventStreamRequest = "\"EventStream\"\n";
static_assert(kEventStreamRequest.size() == 14);
constexpr size_t kNiriReadChunk = 8192;

class NiriFd {
 public:
  explicit NiriFd(int fd = -1) : fd_(fd) {}
  NiriFd(NiriFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  NiriFd& operator=(NiriFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~NiriFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

enum class NiriRead { Line, End };

// The socket read one line at a time through a buffer of kNiriReadChunk bytes.
class NiriLineReader {
 public:
  explicit NiriLineReader(NiriFd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] int fd() const { return fd_.get(); }

  // The next line, its line feed kept; the last bytes of the stream count as a line. With `wake`,
  // waits for the socket or the wake descriptor, and reads as ended when the latter is signalled.
  std::expected<NiriRead, base::IoError> read_line(std::string& line, int wake = -1) {
    line.clear();
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line.assign(buffer_, 0, nl + 1);
        buffer_.erase(0, nl + 1);
        return NiriRead::Line;
      }
      if (wake >= 0) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(base::IoError::last());
        }
        if (fds[1].revents != 0) return NiriRead::End;
      }
      char chunk[kNiriReadChunk];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::IoError::last());
      }
      if (n == 0) {
        if (buffer_.empty()) return NiriRead::End;
        line = std::exchange(buffer_, {});
        return NiriRead::Line;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  NiriFd fd_;
  std::string buffer_;
};

std::expected<void, base::IoError> niri_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::IoError::last());
    }
    if (n == 0) return std::unexpected(base::IoError::from_errno(EPIPE));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, base::IoError> niri_set_timeout(int fd, long usec) {
  timeval tv{.tv_sec = usec / 1'000'000, .tv_usec = usec % 1'000'000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(base::IoError::last());
  return {};
}

std::expected<NiriFd, base::IoError> niri_connect(const std::string& path) {
  NiriFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(base::IoError::last());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(base::IoError::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return std::unexpected(base::IoError::last());
  }
}

void niri_report(const WatchSink& sink, const NiriWindows& state) {
  std::vector<Window> list;
  list.reserve(state.windows.size());
  for (const auto& w : state.windows) list.push_back({w.app_id});
  sink.set_windows(std::move(list));
  if (auto app = state.focused_app()) sink.set_focus({*app});
  else sink.publish_focus(std::nullopt);
}

void niri_watch_loop(NiriLineReader& reader, NiriWindows& state, const WatchSink& sink, int wake) {
  std::string line;
  for (;;) {
    auto read = reader.read_line(line, wake);
    if (!read || *read == NiriRead::End) return;
    if (sink.closed()) return;
    if (apply_niri_line(state, line)) niri_report(sink, state);
  }
}

}  // namespace

std::expected<void, std::string> start_niri_watch(WatchSink sink) {
  const char* env = std::getenv(std::string(kNiriSocketVar).c_str());
  if (!env || !*env || !base::utf8_valid(env))
    return std::unexpected(fmt::format("{} is not set, so this is not a niri session", kNiriSocketVar));
  std::string path = env;

  auto fd = niri_connect(path);
  if (!fd) return std::unexpected(fmt::format("could not connect to {} ({})", path, fd.error().text()));
  if (auto sent = niri_write_all(fd->get(), kEventStreamRequest); !sent)
    return std::unexpected(fmt::format("could not subscribe to events ({})", sent.error().text()));
  NiriLineReader reader(std::move(*fd));

  std::string line;
  auto reply = reader.read_line(line);
  if (!reply) return std::unexpected(fmt::format("no reply from niri ({})", reply.error().text()));
  if (line.find("\"Ok\"") == std::string::npos)
    return std::unexpected(fmt::format("niri refused the event stream ({})", base::trim_white_space(line)));

  if (auto set = niri_set_timeout(reader.fd(), 500'000); !set)
    return std::unexpected(fmt::format("could not set a read deadline ({})", set.error().text()));
  // The first burst: up to the first line that may change the state, a quiet half second, or the end.
  NiriWindows state;
  for (;;) {
    auto read = reader.read_line(line);
    if (!read || *read == NiriRead::End) break;
    if (apply_niri_line(state, line)) break;
  }
  (void)niri_set_timeout(reader.fd(), 0);
  niri_report(sink, state);

  auto wake = std::make_shared<NiriFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0)
    return std::unexpected(fmt::format("could not start the watch thread ({})", base::IoError::last().text()));
  // The thread holds its own Worker: nobody else keeps the handle, and dropping it would ask for a stop.
  auto self = std::make_shared<base::Worker>();
  auto worker = base::Worker::spawn(
      "cvn-appwatch-niri", [self, reader = std::move(reader), state = std::move(state), sink = std::move(sink),
                            wake](base::StopToken stop) mutable {
        stop.on_stop([wake] {
          uint64_t one = 1;
          (void)!::write(wake->get(), &one, sizeof one);
        });
        niri_watch_loop(reader, state, sink, wake->get());
        self.reset();
      });
  if (!worker) return std::unexpected(fmt::format("could not start the watch thread ({})", worker.error().text()));
  worker->detach();
  *self = std::move(*worker);
  return {};
}

}  // namespace cvn::appwatch
