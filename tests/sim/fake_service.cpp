/*
 * Serves HTTP/1.1 on a loopback port for tests. start_with binds a port the system picks and
 * spawns an accept worker that polls the listening socket and an eventfd; each accepted socket
 * gets its own worker running serve. serve optionally completes a TLS handshake, reads one
 * request, records it and wakes waiters, finds a handler by method plus full target, then by
 * method plus path, and writes the reply with Connection: close. One mutex guards routes, recorded
 * requests, open descriptors and the released and stopping flags, which the destructor uses to
 * unblock and join every worker.
 */
#include "sim/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace sim {

namespace {

// Goes through unsigned char so bytes above 0x7F never reach std::tolower as negative values;
// header names are stored and matched in this lower-case form.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Gives the standard phrase for the statuses listed; any other status gets a fixed placeholder
// phrase unless the reply sets its own reason.
std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Whatever";
  }
}

// One accepted connection, plain or over TLS.
struct Connection {
  // The accepted socket; serve closes it, not this struct.
  int fd;
  // Set only when the service runs over TLS; serve creates and frees it.
  SSL* ssl = nullptr;

  // On plain sockets this returns the recv result as is; over TLS every non-positive SSL_read
  // result becomes -1, and callers treat end of stream and error alike.
  ssize_t read_some(char* buf, size_t size) {
    if (!ssl) return ::recv(fd, buf, size, 0);
    int n = SSL_read(ssl, buf, static_cast<int>(size));
    return n > 0 ? n : -1;
  }

  // Loops because send may take fewer bytes than offered; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE on the plain path. Returns false at the first non-positive result.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                      : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
std::optional<HttpRequest> read_request(Connection& conn) {
  // Reads until the first blank line is in the buffer; bytes past it already belong to the body. A
  // peer that closes before the head ends yields no request.
  std::string data;
  char buf[16384];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = conn.read_some(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest r;
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // The request line is split at its first and last space, so a target with spaces stays whole; a
  // line with fewer than two spaces is rejected. Example: GET /a?b=1 HTTP/1.1 gives method GET and
  // target /a?b=1.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(first.substr(0, sp1));
  r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  // Without a question mark q is npos, so the path is the whole target and query stays empty.
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  size_t length = 0;
  // Each pass starts two bytes past the previous CRLF; the last header line has no CRLF because
  // the head was cut before the blank line, so it runs to npos and ends the loop. Lines without a
  // colon are skipped.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // If Content-Length appears twice, the later value overwrites the earlier length.
    r.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    if (r.headers.back().first == "content-length") length = std::stoul(std::string(value));
  }
  // The body starts with whatever was read past the head, then grows until it holds at least
  // Content-Length bytes; extra bytes from the last read are kept, not trimmed.
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    ssize_t n = conn.read_some(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<size_t>(n));
  }
  return r;
}

}  // namespace

// Searches in arrival order, so with repeated names the first value wins.
std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

HttpReply HttpReply::json(std::string body, int status) {
  return text(std::move(body), status, "application/json");
}

HttpReply HttpReply::text(std::string body, int status, std::string content_type) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// The body stays empty, so the reply announces Content-Length: 0 unless no_length is set.
HttpReply HttpReply::redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

std::unique_ptr<FakeService> FakeService::start() { return start_with(nullptr); }

std::unique_ptr<FakeService> FakeService::start_tls(TlsCertificate certificate) {
  return start_with(new_server_context(certificate));
}

// Takes the context: the destructor frees it, also when this returns null, since the half-built
// service is destroyed then. Binding port 0 lets the system choose, and getsockname reads the
// chosen port back.
std::unique_ptr<FakeService> FakeService::start_with(ssl_ctx_st* tls) {
  std::unique_ptr<FakeService> s(new FakeService());
  s->tls_ = tls;
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The eventfd exists only to wake the accept loop's poll at shutdown.
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->listen_fd_ < 0 || s->wake_fd_ < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 64) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return nullptr;
  s->port_ = ntohs(addr.sin_port);
  // The worker holds a raw pointer; the destructor joins it before any member is destroyed.
  auto* self = s.get();
  auto worker = base::Worker::spawn("sim-http", [self](base::StopToken stop) { self->accept_loop(stop); });
  if (!worker) return nullptr;
  s->acceptor_ = std::move(*worker);
  return s;
}

// Order matters: the flag and socket shutdowns come first under the lock, so blocked reads return
// and held replies wake through wait_released. The eventfd write then ends the accept loop, and
// only after that are workers joined and descriptors closed.
FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : connections_)
    if (c.joinable()) c.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  SSL_CTX_free(tls_);
}

std::string FakeService::origin() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

// Wraps the fixed reply in a handler that returns a copy each time, so one registration answers
// any number of requests.
void FakeService::on(std::string method, std::string target, HttpReply reply) {
  on(std::move(method), std::move(target), [reply](const HttpRequest&) { return reply; });
}

// The key is method, a space, then target; registering the same pair again replaces the earlier
// handler.
void FakeService::on(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + target] = std::move(handler);
}

std::vector<HttpRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Wakes on changed_, which serve notifies after recording each request.
bool FakeService::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// released_ is never reset, so every later held reply goes out at once.
void FakeService::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// Returns false once the service is stopping, even if it was released, so a held part is dropped
// during shutdown.
bool FakeService::wait_released() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return released_ || stopping_; });
  return !stopping_;
}

// Blocks in poll on the listening socket and the eventfd; any event on the eventfd ends the loop,
// and a failing poll or accept4 is retried.
void FakeService::accept_loop(base::StopToken) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Checking stopping_ and recording fd under one lock means a socket accepted while the
    // destructor runs is closed here rather than left to a new worker.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    auto worker = base::Worker::spawn("sim-http-conn", [this, fd](base::StopToken) { serve(fd); });
    if (worker) connections_.push_back(std::move(*worker));
  }
}

// Tries the exact target first, then the path alone, so a route without a query answers that path
// with any query. The handler runs while the mutex is held.
HttpReply FakeService::answer(const HttpRequest& request) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(request.method + " " + request.target);
  if (it == routes_.end()) it = routes_.find(request.method + " " + request.path);
  if (it == routes_.end()) return HttpReply::text("no such page", 404);
  return it->second(request);
}

void FakeService::serve(int fd) {
  Connection conn{fd};
  bool connected = true;
  if (tls_) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client gone early must not stop the test
    // program. A SIGPIPE raised on this thread stays pending and ends with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    conn.ssl = SSL_new(tls_);
    // Any failed step leaves connected false, so no request is read; the SSL object is still freed
    // below.
    connected = conn.ssl && SSL_set_fd(conn.ssl, fd) == 1 && SSL_accept(conn.ssl) == 1;
  }
  auto request = connected ? read_request(conn) : std::nullopt;
  if (request) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before answering, so wait_for_requests sees the request even while its reply is
      // held.
      requests_.push_back(*request);
    }
    changed_.notify_all();
    HttpReply reply = answer(*request);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   reply.reason ? *reply.reason : std::string(reason_of(reply.status)));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    // Without the length header the client sees the body end only at the close below.
    if (!reply.no_length) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    head += "Connection: close\r\n\r\n";
    // hold_head waits before anything is sent, hold_body after the head; if the service stops
    // while waiting, the held part and everything after it are never sent.
    bool go = !reply.hold_head || wait_released();
    if (go && conn.send_all(head) && (!reply.hold_body || wait_released())) conn.send_all(reply.body);
  }
  if (conn.ssl) {
    // The TLS shutdown is sent only after a completed handshake.
    if (connected) SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  // Closing and removing fd under the lock keeps the destructor from shutting down this descriptor
  // number after it has been closed and possibly reused.
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(open_fds_, fd);
}

}  // namespace sim
