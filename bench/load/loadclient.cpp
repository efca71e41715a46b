// A checking HTTP/1.1 load client for the service: many keep-alive connections on epoll, each sending one
// request at a time and checking every answer byte for byte (status line, the exact set of header fields,
// the body), not only counting status codes. It prints its figures and exits 1 when any answer was wrong.
//
//   quarn_loadclient --port P [--host 127.0.0.1] [--connections N] [--requests R] [--seconds S]
//                    [--duration D] [--threads T] [--mix] [--until-closed]
//
// --duration  sends no new request after D seconds and lets the ones in flight finish, instead of stopping at
//             a request count; --seconds still bounds the whole run.
// --mix       cycles through GET, HEAD, 404s, bodies (sized and chunked) and "Connection: close" requests
//             after which the client opens a new connection, instead of GET /health only.
// --until-closed  the server is expected to stop under the load: a connection that it closes between two
//             answers, or before answering a request just sent, is counted, not an error, and no connection
//             is reopened; an answer cut off in the middle is still an error.
//
// Only loopback addresses are accepted as the target. Every run is bounded by --requests and --seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealthBody = R"({"status":"ok"})";
constexpr std::string_view kDashboardBody =
    R"({"tenants":[],"applications":[],"databases":[],"is_system_administrator":false,"selected_tenant":""})";
constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// One kind of request and the answer it must get. The header fields listed are the only ones allowed,
// besides "Date" (always required) and "Connection: close" (allowed; the server then closes).
struct Kind {
  std::string_view name;
  std::string request;
  std::string_view statusLine;
  std::string_view contentType;
  std::string_view body;  // what GET would carry; also what fixes Content-Length for HEAD
  bool head = false;
  bool notFound = false;    // carries "X-Content-Type-Options: nosniff"
  bool closeAfter = false;  // the client asked for "Connection: close"
};

std::string request(std::string_view method, std::string_view target, std::string_view extra = {},
                    std::string_view body = {}) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n").append(extra);
  r.append("\r\n").append(body);
  return r;
}

std::vector<Kind> makeKinds(bool mix) {
  constexpr std::string_view ok = "HTTP/1.1 200 OK";
  constexpr std::string_view nf = "HTTP/1.1 404 Not Found";
  std::vector<Kind> kinds;
  kinds.push_back({"GET /health", request("GET", "/health"), ok, kJSON, kHealthBody});
  if (!mix) return kinds;
  const std::string sized(1000, 'b');
  kinds.push_back({"GET dashboard", request("GET", "/api/v1/dashboard?tenant=7"), ok, kJSON, kDashboardBody});
  kinds.push_back({"HEAD /health", request("HEAD", "/health"), ok, kJSON, kHealthBody, true});
  kinds.push_back({"GET 404", request("GET", "/health/"), nf, kText, kNotFoundBody, false, true});
  kinds.push_back({"HEAD 404", request("HEAD", "/nowhere"), nf, kText, kNotFoundBody, true, true});
  kinds.push_back(
      {"POST sized body", request("POST", "/%68ealth", "Content-Length: 1000\r\n", sized), ok, kJSON, kHealthBody});
  kinds.push_back({"PUT chunked body",
                   request("PUT", "/api/v1/dashboard", "Transfer-Encoding: chunked\r\n",
                           "5\r\nhello\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\n"),
                   ok, kJSON, kDashboardBody});
  kinds.push_back(
      {"GET close", request("GET", "/health", "Connection: close\r\n"), ok, kJSON, kHealthBody, false, false, true});
  return kinds;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool isIMFFixdate(std::string_view v) {
  if (v.size() != 29) return false;
  constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char s = shape[i], c = v[i];
    if (s == 'A'   ? !(c >= 'A' && c <= 'Z')
        : s == 'a' ? !(c >= 'a' && c <= 'z')
        : s == '0' ? !(c >= '0' && c <= '9')
                   : c != s) {
      return false;
    }
  }
  constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun ",
                             months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  return days.find(v.substr(0, 3)) % 4 == 0 && months.find(v.substr(8, 3)) % 4 == 0;
}

// Checks the header block of one answer (status line to the empty line, exclusive) against its kind.
// Returns an empty text when it is right, otherwise what is wrong; sets close when it says "Connection: close".
std::string checkHeader(const Kind& k, std::string_view block, bool& close) {
  const std::size_t eol = block.find("\r\n");
  const std::string_view status = block.substr(0, eol);
  if (status != k.statusLine) return "status line \"" + std::string(status) + "\"";
  block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
  bool date = false, type = false, length = false, nosniff = false;
  close = false;
  const std::string lengthText = std::to_string(k.body.size());
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(std::min(block.size(), end + 2));
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return "header line \"" + std::string(line) + "\"";
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    bool* seen = nullptr;
    bool right = true;
    if (name == "Date") {
      seen = &date, right = isIMFFixdate(value);
    } else if (name == "Content-Type") {
      seen = &type, right = value == k.contentType;
    } else if (name == "Content-Length") {
      seen = &length, right = value == lengthText;
    } else if (name == "X-Content-Type-Options" && k.notFound) {
      seen = &nosniff, right = value == "nosniff";
    } else if (name == "Connection") {
      seen = &close, right = value == "close";
    } else {
      return "unexpected header field \"" + std::string(line) + "\"";
    }
    if (*seen) return "repeated header field \"" + std::string(name) + "\"";
    if (!right) return "wrong header field \"" + std::string(line) + "\"";
    *seen = true;
  }
  if (!date || !type || !length || nosniff != k.notFound) return "a required header field is missing";
  return {};
}

// The bytes as C escapes, cut at limit, for error reports.
std::string printable(std::string_view bytes, std::size_t limit = 400) {
  std::string out;
  for (const char c : bytes.substr(0, limit)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 100;
  long long requests = 10000;
  double seconds = 60;
  double duration = 0;  // 0: until the requests are sent
  int threads = 4;
  bool mix = false;
  bool untilClosed = false;
};

// Latency histogram in powers of two microseconds.
struct Histogram {
  std::array<std::uint64_t, 40> buckets{};
  std::uint64_t maxMicros = 0;
  void add(Clock::duration d) {
    const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    buckets[std::min<std::size_t>(buckets.size() - 1, std::bit_width(us))]++;
    maxMicros = std::max(maxMicros, us);
  }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += o.buckets[i];
    maxMicros = std::max(maxMicros, o.maxMicros);
  }
  // The upper bound of the bucket that holds the quantile q.
  std::uint64_t quantile(double q) const {
    std::uint64_t total = 0;
    for (auto b : buckets) total += b;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      seen += buckets[i];
      if (total > 0 && static_cast<double>(seen) >= q * static_cast<double>(total)) return std::uint64_t{1} << i;
    }
    return 0;
  }
};

struct Figures {
  std::uint64_t connected = 0, answered = 0, errors = 0, unanswered = 0, closedByServer = 0, reconnects = 0;
  std::uint64_t refused = 0, bytesIn = 0;
  int peakOpen = 0;
  Histogram latency;
};

struct Shared {
  Options opt;
  std::vector<Kind> kinds;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::atomic<long long> remaining{0};
  Clock::time_point deadline;
  Clock::time_point lastSend = Clock::time_point::max();
  std::mutex mu;  // guards the first error texts and the merged figures
  std::vector<std::string> firstErrors;
  Figures total;
};

enum class State : std::uint8_t { kConnecting, kSending, kReceiving };

struct Conn {
  int fd = -1;
  State state = State::kConnecting;
  std::size_t kind = 0;
  std::string out;
  std::size_t outOff = 0;
  std::string in;
  Clock::time_point sentAt;
  std::uint64_t served = 0;  // answers on this connection
};

class Worker {
 public:
  Worker(Shared& s, int connections, std::size_t firstKind) : s_(s), conns_(connections), nextKind_(firstKind) {}

  void run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return error("epoll_create1: " + std::string(std::strerror(errno)));
    for (std::size_t i = 0; i < conns_.size(); ++i) open(i);
    std::vector<epoll_event> events(512);
    while (open_ > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s_.deadline - Clock::now()).count();
      if (left <= 0) break;
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::min<long long>(left, 200)));
      if (n < 0 && errno != EINTR) return error("epoll_wait: " + std::string(std::strerror(errno)));
      for (int i = 0; i < n; ++i)
        handle(events[static_cast<std::size_t>(i)].data.u32, events[static_cast<std::size_t>(i)].events);
    }
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].fd < 0) continue;
      // Cut off by the time limit while waiting for an answer: not an answer that came back wrong, but a
      // request that never got one, which the run must not pass over.
      if (conns_[i].state != State::kConnecting || conns_[i].outOff > 0) {
        error("no answer before the time limit (" + std::string(s_.kinds[conns_[i].kind].name) + ")");
      }
      close(i);
    }
    ::close(ep_);
    std::lock_guard lock(s_.mu);
    Figures& t = s_.total;
    t.connected += f_.connected, t.answered += f_.answered, t.errors += f_.errors, t.unanswered += f_.unanswered;
    t.closedByServer += f_.closedByServer, t.reconnects += f_.reconnects, t.refused += f_.refused;
    t.bytesIn += f_.bytesIn, t.peakOpen += f_.peakOpen;
    t.latency.merge(f_.latency);
  }

 private:
  void error(std::string what) {
    f_.errors++;
    std::lock_guard lock(s_.mu);
    if (s_.firstErrors.size() < 10) s_.firstErrors.push_back(std::move(what));
  }

  bool claim() {
    if (s_.lastSend != Clock::time_point::max() && Clock::now() >= s_.lastSend) return false;
    return s_.remaining.fetch_sub(1, std::memory_order_relaxed) > 0;
  }

  void open(std::size_t i) {
    if (!claim()) return;
    Conn& c = conns_[i];
    c = Conn{};
    c.fd = ::socket(s_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return error("socket: " + std::string(std::strerror(errno)));
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&s_.addr), s_.addrLen) != 0 && errno != EINPROGRESS) {
      if (s_.opt.untilClosed && errno == ECONNREFUSED) {
        f_.refused++;
      } else {
        error("connect: " + std::string(std::strerror(errno)));
      }
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.state = State::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    open_++;
    f_.peakOpen = std::max(f_.peakOpen, open_);
    // The request that the claim above paid for is sent once the connection is up.
    c.kind = nextKind_++ % s_.kinds.size();
  }

  void close(std::size_t i) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    open_--;
  }

  void send(std::size_t i) {
    Conn& c = conns_[i];
    if (c.outOff == 0) {
      c.out = s_.kinds[c.kind].request;
      c.sentAt = Clock::now();
    }
    while (c.outOff < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        c.state = State::kSending;
        return watch(i, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
      }
      if (n < 0) return lost(i, "send: " + std::string(std::strerror(errno)));
      c.outOff += static_cast<std::size_t>(n);
    }
    if (c.state == State::kSending || c.state == State::kConnecting) watch(i, EPOLLIN | EPOLLRDHUP);
    c.state = State::kReceiving;
  }

  void watch(std::size_t i, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
  }

  // The connection ended while a request was outstanding.
  void lost(std::size_t i, std::string why) {
    Conn& c = conns_[i];
    if (s_.opt.untilClosed && c.in.empty()) {
      f_.unanswered++;  // the stop closed it before it answered (or before it read) this request
    } else {
      error(why + " (" + std::string(s_.kinds[c.kind].name) + ", " + std::to_string(c.in.size()) +
            " bytes of the answer received: \"" + printable(c.in) + "\")");
    }
    close(i);
  }

  void handle(std::size_t i, std::uint32_t events) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    if (c.state == State::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        if (s_.opt.untilClosed && err == ECONNREFUSED) {
          f_.refused++;
          return close(i);
        }
        error("connect: " + std::string(std::strerror(err)));
        return close(i);
      }
      if (!(events & EPOLLOUT)) return;
      f_.connected++;
      return send(i);
    }
    if (c.state == State::kSending && (events & EPOLLOUT)) send(i);
    if (c.fd < 0 || !(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    receive(i);
  }

  void receive(std::size_t i) {
    Conn& c = conns_[i];
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || n < 0) {
        const std::string why = n == 0 ? "closed by the server" : "recv: " + std::string(std::strerror(errno));
        if (c.state == State::kSending || c.state == State::kReceiving) return lost(i, why);
        return close(i);
      }
      f_.bytesIn += static_cast<std::uint64_t>(n);
      if (c.state != State::kReceiving) {
        return error("answer bytes before the request was sent"), close(i);
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      if (!answerDone(i)) return;
      if (c.fd < 0) return;
    }
  }

  // Checks the answer once it has all arrived; false while more bytes are due.
  bool answerDone(std::size_t i) {
    Conn& c = conns_[i];
    const Kind& k = s_.kinds[c.kind];
    const std::size_t headerEnd = c.in.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
      if (c.in.size() > 65536) error("no end of the header block in 64 KiB"), close(i);
      return false;
    }
    const std::size_t total = headerEnd + 4 + (k.head ? 0 : k.body.size());
    if (c.in.size() < total) return false;
    bool serverCloses = false;
    if (std::string wrong = checkHeader(k, std::string_view(c.in).substr(0, headerEnd), serverCloses); !wrong.empty()) {
      error(std::string(k.name) + ": " + wrong + " in \"" + printable(c.in) + "\"");
      close(i);
      return false;
    }
    if (std::string_view(c.in).substr(headerEnd + 4, total - headerEnd - 4) != (k.head ? std::string_view() : k.body)) {
      error(std::string(k.name) + ": wrong body" + " in \"" + printable(c.in) + "\"");
      close(i);
      return false;
    }
    if (c.in.size() > total) {
      error(std::string(k.name) + ": bytes after the answer" + " in \"" + printable(c.in) + "\"");
      close(i);
      return false;
    }
    f_.answered++;
    f_.latency.add(Clock::now() - c.sentAt);
    c.served++;
    c.in.clear();
    c.outOff = 0;
    if (serverCloses && !s_.opt.untilClosed && !k.closeAfter) {
      error(std::string(k.name) + ": the server closes a keep-alive connection");
    }
    if (serverCloses || k.closeAfter) {
      if (serverCloses) f_.closedByServer++;
      close(i);
      if (!s_.opt.untilClosed) {
        f_.reconnects++;
        open(i);
      }
      return false;
    }
    if (!claim()) {
      close(i);
      return false;
    }
    c.kind = nextKind_++ % s_.kinds.size();
    send(i);
    return c.fd >= 0;
  }

  Shared& s_;
  std::vector<Conn> conns_;
  std::size_t nextKind_;
  int ep_ = -1;
  int open_ = 0;
  Figures f_;
};

bool loopbackOnly(const std::string& host, int port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "quarn_loadclient: %s\nusage: quarn_loadclient --port P [--host 127.0.0.1] [--connections N] "
               "[--requests R] [--seconds S] [--duration D] [--threads T] [--mix] [--until-closed]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Shared s;
  Options& o = s.opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (a == "--host")
      o.host = value();
    else if (a == "--port")
      o.port = std::atoi(value().c_str());
    else if (a == "--connections")
      o.connections = std::atoi(value().c_str());
    else if (a == "--requests")
      o.requests = std::atoll(value().c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (a == "--duration")
      o.duration = std::atof(value().c_str());
    else if (a == "--threads")
      o.threads = std::atoi(value().c_str());
    else if (a == "--mix")
      o.mix = true;
    else if (a == "--until-closed")
      o.untilClosed = true;
    else
      usage("unknown argument");
  }
  if (o.port <= 0 || o.port > 65535 || o.connections <= 0 || o.requests <= 0 || o.seconds <= 0 || o.threads <= 0) {
    usage("bad or missing value");
  }
  if (!loopbackOnly(o.host, o.port, s.addr, s.addrLen)) usage("the host must be a loopback address");
  o.threads = std::min(o.threads, o.connections);

  // Each connection holds one descriptor; leave room for the process's own.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(o.connections) + 64) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(o.connections) + 64);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < static_cast<rlim_t>(o.connections) + 64) usage("ulimit -n is too low for that many connections");
  }

  s.kinds = makeKinds(o.mix);
  s.remaining = o.requests;
  const auto start = Clock::now();
  s.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  if (o.duration > 0) {
    s.lastSend = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  }
  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(o.threads));
  for (int t = 0; t < o.threads; ++t) {
    const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    workers.emplace_back(s, share, static_cast<std::size_t>(t));
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w.run(); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const Figures& f = s.total;
  const long long notSent = std::max(0LL, s.remaining.load());
  std::printf("connections %d (peak open %d, connected %llu, reopened %llu)\n", o.connections, f.peakOpen,
              static_cast<unsigned long long>(f.connected), static_cast<unsigned long long>(f.reconnects));
  std::printf("answers %llu checked byte for byte in %.2f s: %.0f per second, %.1f MB received\n",
              static_cast<unsigned long long>(f.answered), elapsed, static_cast<double>(f.answered) / elapsed,
              static_cast<double>(f.bytesIn) / 1e6);
  std::printf(
      "latency p50 <= %llu us, p99 <= %llu us, max %llu us\n", static_cast<unsigned long long>(f.latency.quantile(0.5)),
      static_cast<unsigned long long>(f.latency.quantile(0.99)), static_cast<unsigned long long>(f.latency.maxMicros));
  if (o.untilClosed) {
    std::printf("closed by the server after an answer %llu, before answering %llu, connects refused %llu\n",
                static_cast<unsigned long long>(f.closedByServer), static_cast<unsigned long long>(f.unanswered),
                static_cast<unsigned long long>(f.refused));
  }
  std::printf("errors %llu\n", static_cast<unsigned long long>(f.errors));
  for (const auto& e : s.firstErrors) std::printf("  error: %s\n", e.c_str());
  const bool short_ = !o.untilClosed && o.duration <= 0 && static_cast<long long>(f.answered) < o.requests;
  if (short_) {
    std::printf("only %llu of %lld requests answered (%lld never sent) within %.0f s\n",
                static_cast<unsigned long long>(f.answered), o.requests, notSent, o.seconds);
  }
  return f.errors == 0 && !short_ ? 0 : 1;
}
