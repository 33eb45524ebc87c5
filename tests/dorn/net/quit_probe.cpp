// A process that ends while an https request is in flight: it sets the HTTP stack up on its main
// thread as the program does, sends the request on a thread of its own to a local service that takes
// the connection and never answers, and once the request's first bytes have arrived ends with
// std::exit, which runs the process's exit handlers under the request. Exit status 0, or 3 when the
// request never arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "dorn/net/http.h"

int main() {
  dorn::net::init_http();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 3;
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/held";
  std::thread([url] {
    dorn::net::Request request;
    request.url = url;
    dorn::net::Options options;
    options.timeouts = dorn::net::total_timeout();
    (void)dorn::net::send(std::move(request), options);
  }).detach();
  // The request's connection, then its first bytes (a bound on both, should the request fail early).
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, 60'000) != 1) return 3;
  const int connection = ::accept(listener, nullptr, nullptr);
  waiting = {connection, POLLIN, 0};
  if (connection < 0 || ::poll(&waiting, 1, 60'000) != 1) return 3;
  std::exit(0);
}
