/*
 * Sends HTTP requests through libcurl's multi interface, one Transfer per request. Redirects are
 * followed by this code, so every hop passes the scheme rule and an origin check that drops
 * Authorization. send runs the exchange until a final head and pauses the body callback meanwhile.
 * The Reply it returns owns the Transfer and later reads the body once, under a cap, into memory
 * or a new file. Deadlines are measured on a base::Clock, and an Alarm thread wakes libcurl's poll
 * when one passes.
 */
#include "dorn/net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/percent.h"
#include "base/utf8.h"
#include "base/worker.h"

// A test program defines this (tests/sim/test_authority.h) to have https checked against its own
// authority alone; the shipped program links no definition and keeps the system's trust store.
extern "C" [[gnu::weak]] const char* corvane_test_trust_pem();

namespace dorn::net {

namespace {

// Ten redirects are followed; an eleventh redirect response fails as too many redirects.
constexpr int kMaxRedirects = 10;

// The parts of an address that the scheme rule and the origin comparison need.
struct Target {
  // Each hop passes this string to CURLOPT_URL.
  std::string url;  // normalised by libcurl
  std::string scheme;
  std::string host;
  std::string port;
  bool loopback = false;

  bool same_origin(const Target& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

// Gives an empty string when the part is missing or the call fails, and frees libcurl's copy.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// A literal loopback address (127.0.0.0/8, [::1]) or "localhost", which libcurl resolves to
// loopback itself; a name that only begins like one ("127.evil.example") goes to the resolver.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  // A bracketed IPv6 literal is unbracketed and parsed; only ::1 counts.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    std::string literal(host.substr(1, host.size() - 2));
    return ::inet_pton(AF_INET6, literal.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The weak function pointer is null when no definition is linked. Otherwise its PEM becomes the
// only trust source: the blob is copied by libcurl, and CAINFO and CAPATH are cleared so system
// paths are not loaded as well.
void trust_test_authority(CURL* easy) {
  const char* pem = corvane_test_trust_pem ? corvane_test_trust_pem() : nullptr;
  if (!pem) return;
  curl_blob blob{.data = const_cast<char*>(pem), .len = std::strlen(pem), .flags = CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

// Parses `url` (relative to `base` when given).
std::expected<Target, HttpError> parse_target(const std::string& url, const std::string* base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected(HttpError{HttpError::Kind::Build, "out of memory", url});
  // The base is set first, so a relative url resolves against it and an absolute one replaces it.
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
    return std::unexpected(HttpError{HttpError::Kind::Url, "invalid address", *base});
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(HttpError{HttpError::Kind::Url, fmt::format("invalid address: {}", curl_url_strerror(rc)), url});
  Target t;
  t.url = url_part(u.get(), CURLUPART_URL);
  t.scheme = url_part(u.get(), CURLUPART_SCHEME);
  t.host = url_part(u.get(), CURLUPART_HOST);
  t.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Lower-casing lets the loopback test and same_origin ignore case.
  t.host = base::ascii_lower(t.host);
  t.loopback = is_loopback_host(t.host);
  return t;
}

// HTTPS always; plain http only on the loopback interface and, for a redirect, only from there.
std::expected<void, HttpError> check_scheme(const Target& t, const Target* from) {
  if (t.scheme == "https") return {};
  if (t.scheme == "http" && t.loopback && (!from || (from->scheme == "http" && from->loopback))) return {};
  return std::unexpected(HttpError{HttpError::Kind::Url,
                                   from ? "redirect to a refused address (only https is allowed)"
                                        : "refused address (only https is allowed)",
                                   t.url});
}

bool valid_header_value(std::string_view v) {
  // Refuses control bytes other than tab, and DEL, so CR or LF in a value cannot start another
  // header line.
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Codes not listed fall to Transfer. The detail prefers libcurl's error buffer over the generic
// text for the code.
HttpError from_curl(CURLcode code, const char* errbuf, std::string url) {
  using K = HttpError::Kind;
  K kind = K::Transfer;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: kind = K::Connect; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: kind = K::Tls; break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: kind = K::Url; break;
    case CURLE_OPERATION_TIMEDOUT: kind = K::Timeout; break;
    default: break;
  }
  std::string detail = errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return HttpError{kind, std::move(detail), std::move(url)};
}

// Wakes the transfer's poll when a deadline on the clock passes, so a deadline on a test's manual
// clock ends a wait at once instead of after the next network event.
class Alarm {
 public:
  // State is shared with the thread, so it stays valid if the destructor's join gives up. The
  // clock is held by reference and must outlive the Alarm. If the thread cannot be spawned the
  // alarm never fires, and run's one-second polls still notice the deadline.
  Alarm(base::Clock& clock, CURLM* multi) : state_(std::make_shared<State>(multi)) {
    auto state = state_;
    auto worker = base::Worker::spawn("dorn-net-alarm", [state, &clock](base::StopToken) { state->run(clock); });
    if (worker) worker_ = std::move(*worker);
  }
  ~Alarm() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->cv.notify_all();
    // The join is bounded on the real clock, so a stuck thread cannot hold the destructor past
    // five seconds.
    worker_.join_for(base::real_clock(), std::chrono::seconds(5));
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void arm(base::SteadyTime deadline) {
    {
      std::lock_guard lock(state_->mutex);
      state_->deadline = deadline;
      // Bumping generation restarts the waiting thread with the new deadline, even an equal one.
      ++state_->generation;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    explicit State(CURLM* m) : multi(m) {}
    std::mutex mutex;
    std::condition_variable cv;
    base::SteadyTime deadline = base::SteadyTime::max();
    uint64_t generation = 0;
    bool stop = false;
    CURLM* multi;

    // Waits on the clock until the deadline passes, or until arm or stop changes the state. On a
    // passed deadline it wakes the poll once, then waits for the next arm rather than waking
    // repeatedly.
    void run(base::Clock& clock) {
      std::unique_lock lock(mutex);
      while (!stop) {
        uint64_t gen = generation;
        bool changed = clock.wait_until(lock, cv, deadline, [&] { return stop || generation != gen; });
        if (stop) return;
        if (changed) continue;
        curl_multi_wakeup(multi);  // under the lock: the multi handle lives until `stop` is set
        cv.wait(lock, [&] { return stop || generation != gen; });
      }
    }
  };
  std::shared_ptr<State> state_;
  base::Worker worker_;
};

}  // namespace

// One request's state across its redirect hops and body read; send creates it and Reply owns it
// afterwards.
struct Transfer {
  Request request;
  base::Clock* clock;
  Timeouts timeouts;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Alarm> alarm;
  Target target;
  // Stays at max unless a total time-out is set, measured from send.
  base::SteadyTime total_deadline = base::SteadyTime::max();

  long status = 0;
  std::vector<Header> reply_headers;
  bool head_done = false;

  // False until read_rest, so on_body pauses the transfer at the first body bytes.
  bool reading = false;
  size_t cap = 0;
  bool over_cap = false;
  std::string body;
  // The body-to-file mode: chunks go to `sink` and are told to `on_chunk` once written.
  std::FILE* sink = nullptr;
  const std::function<void(std::string_view)>* on_chunk = nullptr;
  size_t written = 0;
  int write_errno = 0;

  bool finished = false;
  CURLcode result = CURLE_OK;
  // Makes the body readable once, whether into memory or into a file.
  bool body_read = false;

  ~Transfer() {
    // The alarm thread goes first, because it calls curl_multi_wakeup on multi, which is cleaned
    // up last.
    alarm.reset();
    drop_easy();
    if (multi) curl_multi_cleanup(multi);
  }

  // The easy handle leaves the multi handle before cleanup. The header list is freed only after
  // the handle that refers to it.
  void drop_easy() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  // libcurl calls this for every header line, including those of interim and redirect heads.
  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new head, so only the last head's headers are kept.
      t->reply_headers.clear();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // A blank line ends a head; codes below 200 do not end the exchange.
      if (code >= 200) {  // 1xx heads are interim
        t->status = code;
        t->head_done = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->reply_headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t bytes = size * n;
    // libcurl holds paused data and delivers it again once read_rest unpauses.
    if (!t->reading) return CURL_WRITEFUNC_PAUSE;  // the head is all `send` waits for
    // In file mode the count is bytes written, otherwise the body size. With cap 10, 8 bytes held
    // and 4 arriving, over_cap is set and the 0 return aborts the transfer.
    if ((t->sink ? t->written : t->body.size()) + bytes > t->cap) {
      t->over_cap = true;
      return 0;
    }
    if (!t->sink) {
      t->body.append(data, bytes);
      return bytes;
    }
    if (std::fwrite(data, 1, bytes, t->sink) != bytes) {
      // fwrite may leave errno at 0, in which case EIO is reported.
      t->write_errno = errno ? errno : EIO;
      return 0;
    }
    t->written += bytes;
    // on_chunk points to a std::function, called only when it holds a target.
    if (*t->on_chunk) (*t->on_chunk)(std::string_view(data, bytes));
    return bytes;
  }

  // Resets per-hop state and rebuilds the header list, because exchange may have changed the
  // method, body or headers since the last hop.
  std::expected<void, HttpError> start_hop() {
    drop_easy();
    status = 0;
    reply_headers.clear();
    head_done = finished = false;
    result = CURLE_OK;
    errbuf[0] = 0;
    easy = curl_easy_init();
    if (!easy) return std::unexpected(HttpError{HttpError::Kind::Build, "could not create a transfer", target.url});
    for (const Header& h : request.headers) {
      if (!valid_header_value(h.value))
        return std::unexpected(
            HttpError{HttpError::Kind::Build, fmt::format("invalid value for header {}", h.name), target.url});
      header_list = curl_slist_append(header_list, fmt::format("{}: {}", h.name, h.value).c_str());
    }
    // An empty Expect header keeps libcurl from sending Expect: 100-continue with a body.
    header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
    // Only this hop's scheme is allowed, and libcurl's own redirect following is off so each hop
    // passes check_scheme here.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, target.scheme.c_str());
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl uses no signals, which multi-threaded use requires.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Loopback addresses bypass any configured proxy.
    if (target.loopback) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    if (timeouts.connect) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeouts.connect).count();
      // At least 1 ms, because a sub-millisecond time-out rounds to 0, which libcurl reads as its
      // default.
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<decltype(ms)>(ms, 1)));
    }
    if (target.scheme == "https") trust_test_authority(easy);
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // POST needs no custom method. Other methods keep their name and still send the body as post
      // fields.
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // libcurl does not copy POSTFIELDS, so the data must live in the Transfer, or in the static
      // empty string when there is no body.
      const std::string& b = request.body ? *request.body : body_none_;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, b.data());
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      return std::unexpected(HttpError{HttpError::Kind::Build, "could not start the transfer", target.url});
    return {};
  }

  // Runs libcurl until `done()` holds or the transfer ends; false when the deadline passed first.
  template <class Done>
  bool run(base::SteadyTime deadline, Done done) {
    // Each loop performs work, collects this handle's completion, and returns true when done or
    // finished and false once the clock passes the deadline.
    alarm->arm(deadline);
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          finished = true;
          result = m->data.result;
        }
      }
      if (done() || finished) return true;
      if (clock->now() >= deadline) return false;
      long ms = -1;
      curl_multi_timeout(multi, &ms);
      // -1 means no libcurl time-out; the cap checks the clock at least once a second. The alarm's
      // wakeup can end the poll sooner.
      if (ms < 0 || ms > 1000) ms = 1000;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(ms), nullptr);
    }
  }

  HttpError timeout() const { return HttpError{HttpError::Kind::Timeout, "operation timed out", target.url}; }

  // Sends and follows redirects until a final head.
  std::expected<void, HttpError> exchange() {
    // With a total time-out, the head shares its deadline with the body; otherwise it has its own,
    // measured from now.
    base::SteadyTime head_deadline = timeouts.total ? total_deadline : clock->now() + timeouts.head;
    for (int hop = 0;; ++hop) {
      if (auto r = start_hop(); !r) return r;
      if (!run(head_deadline, [&] { return head_done; })) return std::unexpected(timeout());
      // The transfer ended without a final head; a clean end is reported as CURLE_GOT_NOTHING.
      if (!head_done) return std::unexpected(from_curl(result == CURLE_OK ? CURLE_GOT_NOTHING : result, errbuf, target.url));
      bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      auto location = find_header("location");
      // A redirect status without Location is returned as the final reply.
      if (!redirect || !location) return {};
      if (hop == kMaxRedirects)
        return std::unexpected(HttpError{HttpError::Kind::Url, "too many redirects", target.url});
      // Location is resolved against the current hop's url.
      auto next = parse_target(std::string(*location), &target.url);
      if (!next) return std::unexpected(next.error());
      if (auto r = check_scheme(*next, &target); !r) return std::unexpected(r.error());
      if (!next->same_origin(target))
        std::erase_if(request.headers, [](const Header& h) { return base::ascii_iequals(h.name, "authorization"); });
      // 303 always becomes GET, and 301 or 302 become GET only from POST. 307 and 308 keep the
      // method and the body.
      if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers, [](const Header& h) {
          return base::ascii_iequals(h.name, "content-type") || base::ascii_iequals(h.name, "content-length");
        });
      }
      target = std::move(*next);
    }
  }

  // First match, case-insensitive. The view lasts only while reply_headers is unchanged.
  std::optional<std::string_view> find_header(std::string_view name) const {
    for (const Header& h : reply_headers)
      if (base::ascii_iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
  }

  std::expected<std::string, HttpError> read_body(size_t limit) {
    if (auto r = read_rest(limit); !r) return std::unexpected(r.error());
    return std::move(body);
  }

  std::expected<uint64_t, HttpError> read_body_to_file(const std::filesystem::path& file, size_t limit,
                                                       const std::function<void(std::string_view)>& chunk) {
    if (body_read) return std::unexpected(HttpError{HttpError::Kind::Build, "body already read", target.url});
    // O_EXCL fails when the file exists and O_NOFOLLOW refuses a symbolic link; the file is
    // created with mode 0600.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    sink = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (fd >= 0 && !sink) {
      // errno is saved across close so the message names fdopen's error.
      const int error = errno;
      ::close(fd);
      errno = error;
    }
    if (!sink)
      return std::unexpected(HttpError{HttpError::Kind::Build,
                                       fmt::format("could not create {}: {}", file.string(), std::strerror(errno)),
                                       target.url});
    on_chunk = &chunk;
    auto read = read_rest(limit);
    // When a write has already failed, its errno is kept rather than flush's.
    const bool flushed = std::fflush(sink) == 0 || write_errno != 0;
    if (!flushed) write_errno = errno ? errno : EIO;
    std::fclose(sink);
    sink = nullptr;
    on_chunk = nullptr;
    // A write failure is reported before the read's result, since the aborted transfer then shows
    // only as a libcurl write error.
    if (write_errno != 0)
      return std::unexpected(HttpError{HttpError::Kind::Transfer,
                                       fmt::format("could not write {}: {}", file.string(), std::strerror(write_errno)),
                                       target.url});
    if (!read) return std::unexpected(read.error());
    // The count of bytes written to the file.
    return written;
  }

  // Lets libcurl read the rest of the body into `body` or `sink`.
  std::expected<void, HttpError> read_rest(size_t limit) {
    if (body_read) return std::unexpected(HttpError{HttpError::Kind::Build, "body already read", target.url});
    body_read = true;
    reading = true;
    cap = limit;
    // With a total time-out the body shares that deadline; otherwise its own starts now.
    base::SteadyTime deadline = timeouts.total ? total_deadline : clock->now() + timeouts.body;
    // A body of announced size within the cap goes into one buffer of that size: grown by
    // doubling, a large body would cost up to twice its size and leave the smaller buffers on the heap.
    if (auto length = find_header("content-length"); length && !sink) {
      size_t announced = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (ec == std::errc() && end == length->data() + length->size() && announced <= limit) body.reserve(announced);
    }
    // Unpausing delivers the held bytes and continues the transfer; a finished handle needs no
    // unpausing.
    if (!finished) curl_easy_pause(easy, CURLPAUSE_CONT);
    // Runs until the transfer finishes or the deadline passes.
    if (!run(deadline, [] { return false; })) return std::unexpected(timeout());
    if (over_cap)
      return std::unexpected(
          HttpError{HttpError::Kind::TooLarge, fmt::format("reply body larger than {} bytes", limit), target.url});
    if (write_errno != 0) return {};  // the caller tells the write's failure
    if (result != CURLE_OK) return std::unexpected(from_curl(result, errbuf, target.url));
    return {};
  }

 private:
  inline static const std::string body_none_;
};

// One global setup per process; send calls this before every request.
void init_http() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL frees its tables from an exit handler of its own, under any thread still in a TLS
    // exchange: asked first, before libcurl sets it up, it leaves them to the process's end.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

Request post_json(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back(Header{"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

std::string HttpError::text() const {
  std::string what;
  switch (kind) {
    case Kind::Status:
      // A status of 500 or more reads as server, anything else as client. Status 503 gives "HTTP
      // status server error (503 Service Unavailable)".
      what = fmt::format("HTTP status {} error ({})", status && *status >= 500 ? "server" : "client",
                         status_line(status.value_or(0)));
      break;
    case Kind::Decode: what = fmt::format("error decoding response body: {}", detail); break;
    default: what = detail; break;
  }
  // The url is appended only when known.
  if (url.empty()) return what;
  return fmt::format("{} for url ({})", what, url);
}

HttpError status_error(long status, std::string url) {
  return HttpError{HttpError::Kind::Status, {}, std::move(url), status};
}

HttpError decode_error(std::string detail, std::string url) {
  return HttpError{HttpError::Kind::Decode, std::move(detail), std::move(url)};
}

namespace {

// Codes not listed give the placeholder text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::string status_line(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string encode_path_segment(std::string_view text) {
  // Encoded so the segment is not taken as a dot-segment when the path is normalised.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return base::percent_encode(text, base::kAllButUnreservedSet);
}

Reply::Reply(std::unique_ptr<Transfer> t) : transfer_(std::move(t)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

// These read the final head's data from the owned Transfer.
long Reply::status() const { return transfer_->status; }
const std::vector<Header>& Reply::headers() const { return transfer_->reply_headers; }
std::optional<std::string_view> Reply::header(std::string_view name) const { return transfer_->find_header(name); }
const std::string& Reply::url() const { return transfer_->target.url; }
std::expected<std::string, HttpError> Reply::read_body(size_t cap) { return transfer_->read_body(cap); }
std::expected<uint64_t, HttpError> Reply::read_body_to_file(const std::filesystem::path& file, size_t cap,
                                                            const std::function<void(std::string_view)>& on_chunk) {
  return transfer_->read_body_to_file(file, cap, on_chunk);
}

std::expected<Reply, HttpError> send(Request request, const Options& options) {
  init_http();
  auto t = std::make_unique<Transfer>();
  t->clock = options.clock ? options.clock : &base::real_clock();
  t->timeouts = options.timeouts;
  // The total deadline counts from the call itself, before parsing and connecting.
  if (t->timeouts.total) t->total_deadline = t->clock->now() + *t->timeouts.total;
  auto target = parse_target(request.url, nullptr);
  if (!target) return std::unexpected(target.error());
  if (auto r = check_scheme(*target, nullptr); !r) return std::unexpected(r.error());
  t->target = std::move(*target);
  t->request = std::move(request);
  t->multi = curl_multi_init();
  // On every early return the Transfer's destructor releases what was made so far.
  if (!t->multi) return std::unexpected(HttpError{HttpError::Kind::Build, "could not create a transfer", t->target.url});
  // The alarm needs the multi handle, so it is made after it.
  t->alarm = std::make_unique<Alarm>(*t->clock, t->multi);
  if (auto r = t->exchange(); !r) return std::unexpected(r.error());
  // The transfer stays paused at its first body bytes until the body is read.
  return Reply(std::move(t));
}

std::expected<Response, HttpError> fetch(Request request, const Options& options, size_t cap) {
  auto reply = send(std::move(request), options);
  if (!reply) return std::unexpected(reply.error());
  auto body = reply->read_body(cap);
  if (!body) return std::unexpected(body.error());
  // Headers are copied from the transfer; the body is moved.
  return Response{reply->status(), reply->headers(), std::move(*body)};
}

}  // namespace dorn::net
