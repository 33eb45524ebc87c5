#pragma once
// A web service on 127.0.0.1 for the tests of the service clients: HTTP/1.1, plain or over TLS, one
// request per connection, replies set per method and address, every request recorded as it arrived.
//
// Each FakeService is one origin; a test starts one per origin it injects (production, staging,
// static assets, start-up data). Fault knobs per reply: hold the head, hold the body (both until
// `release` or the end of the service), redirects, bodies of any size, statuses without a reason
// phrase.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/worker.h"
#include "sim/test_authority.h"

namespace sim {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // after "?", empty without one
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view lower_name) const;
  [[nodiscard]] bool has_header(std::string_view lower_name) const { return header(lower_name).has_value(); }
};

struct HttpReply {
  int status = 200;
  std::optional<std::string> reason;  // the standard phrase when unset
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hold_head = false;  // send nothing until released
  bool hold_body = false;  // send the head, then hold the body until released
  bool no_length = false;  // announce no Content-Length: the body ends when the connection closes

  static HttpReply json(std::string body, int status = 200);
  static HttpReply text(std::string body, int status = 200, std::string content_type = "text/plain");
  static HttpReply redirect(int status, std::string location);
  static HttpReply status_only(int status) { return HttpReply{.status = status}; }
};

class FakeService {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Listens on 127.0.0.1 on a port of the system's choosing.
  [[nodiscard]] static std::unique_ptr<FakeService> start();
  // The same over TLS, presenting `certificate`; a connection whose handshake fails sends no request.
  [[nodiscard]] static std::unique_ptr<FakeService> start_tls(TlsCertificate certificate = TlsCertificate::Trusted);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT" ("https://" over TLS), no trailing slash.
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] uint16_t port() const { return port_; }

  // The reply to `method` at `target` (path, with the query when the address has one; a target
  // without "?" also answers that path with any query). Unknown addresses get 404.
  void on(std::string method, std::string target, HttpReply reply);
  void on(std::string method, std::string target, Handler handler);

  [[nodiscard]] std::vector<HttpRequest> requests() const;
  [[nodiscard]] size_t request_count() const;
  // Waits (real time, bounded) until `n` requests have arrived.
  [[nodiscard]] bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets every held head and body go, now and from now on.
  void release();

 private:
  FakeService() = default;
  static std::unique_ptr<FakeService> start_with(ssl_ctx_st* tls);  // takes the context
  void accept_loop(base::StopToken stop);
  void serve(int fd);
  HttpReply answer(const HttpRequest& request) const;
  // Waits for `release` or the end; false at the end.
  bool wait_released();

  ssl_ctx_st* tls_ = nullptr;  // over TLS when set; fixed before the first connection
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler> routes_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  bool released_ = false;
  bool stopping_ = false;
  base::Worker acceptor_;
  std::vector<base::Worker> connections_;
};

}  // namespace sim
