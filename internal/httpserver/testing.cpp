/*
 * Supports HTTP server tests with a blocking socket client, a server run on its own thread, a CPU
 * pin and a request builder. Received bytes collect in buffered_ through fill; Read cuts one
 * response at a time from its front, while WaitClosed and StaysSilent check that buffer before
 * they touch the socket. Setup and parse errors are recorded as gtest failures, whereas timeouts
 * and lost connections show up only in return values. RunningServer starts serving in its
 * constructor and stops and joins in its destructor, so the handler must outlive it.
 */
#include "internal/httpserver/testing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace quarn::httpserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Clamps at 0 because poll treats a negative timeout as "wait forever"; a passed deadline thus
// becomes a single non-blocking check.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<std::string> Answer::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

int Answer::Count(std::string_view name) const {
  int n = 0;
  for (const auto& field : fields) n += sameName(field.first, name) ? 1 : 0;
  return n;
}

// Makes a whole response comparable as text by swapping the changing date for a fixed marker,
// after checking its shape and that it lies within 5 seconds of the current time.
std::string Answer::WithoutDate() const {
  const std::optional<std::string> date = Field("Date");
  if (!date) {
    ADD_FAILURE() << "no Date field in:\n" << raw;
    return raw;
  }
  static const std::regex kShape(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  EXPECT_TRUE(std::regex_match(*date, kShape)) << "Date: " << *date;
  tm parsed{};
  if (::strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed) != nullptr) {
    const time_t when = ::timegm(&parsed);
    EXPECT_LE(std::abs(static_cast<long>(when - ::time(nullptr))), 5L) << "Date: " << *date;
  }
  std::string out = raw;
  const std::string needle = "Date: " + *date + "\r\n";
  if (const std::size_t at = out.find(needle); at != std::string::npos) {
    out.replace(at, needle.size(), "Date: <date>\r\n");
  }
  return out;
}

// A colon in host selects IPv6, since IPv4 literals have none. inet_pton takes numeric addresses
// only, so a name such as "localhost" fails here.
std::optional<Client> Client::Dial(std::uint16_t port, const std::string& host) {
  sockaddr_storage addr{};
  socklen_t size = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      ADD_FAILURE() << "bad address " << host;
      return std::nullopt;
    }
    size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      ADD_FAILURE() << "bad address " << host;
      return std::nullopt;
    }
    size = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return std::nullopt;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    ADD_FAILURE() << "connect to " << host << ":" << port << ": " << std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  return Client(fd);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of killing the
    // test process with SIGPIPE. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns 1 after appending bytes, 0 when the peer closed or recv failed, and -1 when the deadline
// passed or poll failed. Interrupted calls retry against the same deadline, so signals don't
// extend the wait.
int Client::fill(Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return 1;
  }
}

// One deadline covers header and body together. Pass head for a reply to HEAD, whose
// Content-Length describes a body that is not sent; waiting for it would time out.
std::optional<Answer> Client::Read(bool head, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != 1) return std::nullopt;
  }
  Answer a;
  // Keeps the CRLF of the last field line, so each line found below has a terminator. For
  // "HTTP/1.1 200 OK", CRLF, "A: b", CRLF, CRLF, end is 21 and the header is 23 bytes; the field
  // loop starts at 17 and stops at 23. The view points into buffered_, so it must not be used once
  // fill has appended.
  const std::string_view header = std::string_view(buffered_).substr(0, end + 2);
  std::size_t lineEnd = header.find("\r\n");
  const std::string_view statusLine = header.substr(0, lineEnd);
  // 12 is the 9-byte version prefix plus three status digits.
  if (statusLine.size() < 12 || (statusLine.substr(0, 9) != "HTTP/1.1 " && statusLine.substr(0, 9) != "HTTP/1.0 ")) {
    ADD_FAILURE() << "bad status line: " << statusLine;
    return std::nullopt;
  }
  a.version = std::string(statusLine.substr(0, 8));
  a.status = std::stoi(std::string(statusLine.substr(9, 3)));
  for (std::size_t at = lineEnd + 2; at < header.size();) {
    const std::size_t next = header.find("\r\n", at);
    const std::string_view line = header.substr(at, next - at);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      ADD_FAILURE() << "bad field line: " << line;
      return std::nullopt;
    }
    a.fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    at = next + 2;
  }
  std::size_t length = 0;
  if (const auto value = a.Field("Content-Length"); value && !head) length = std::stoul(*value);
  const std::size_t total = end + 4 + length;
  while (buffered_.size() < total) {
    if (fill(deadline) != 1) return std::nullopt;
  }
  a.raw = buffered_.substr(0, total);
  a.body = buffered_.substr(end + 4, length);
  // Bytes past this response stay buffered for the next Read, which lets pipelined replies be read
  // one by one.
  buffered_.erase(0, total);
  return a;
}

std::optional<Answer> Client::RoundTrip(std::string_view request, bool head) {
  if (!Send(request)) return std::nullopt;
  return Read(head);
}

// True only if the connection ends with no further bytes. Leftovers from an earlier Read count as
// unexpected data too.
bool Client::WaitClosed(std::chrono::milliseconds timeout, std::string* unexpected) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (!buffered_.empty()) {
      if (unexpected != nullptr) unexpected->append(buffered_);
      buffered_.clear();
      return false;
    }
    const int got = fill(deadline);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

// Requires the connection to stay open as well as quiet: a close makes fill return 0, which gives
// false.
bool Client::StaysSilent(std::chrono::milliseconds timeout) {
  if (!buffered_.empty()) return false;
  return fill(Clock::now() + timeout) == -1;
}

void Client::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

RunningServer::RunningServer(Handler& handler, std::string address)
    : server_(std::move(address), handler), result_(promise_.get_future().share()) {
  thread_ = std::thread([this] { promise_.set_value(server_.Serve()); });
  const Clock::time_point deadline = Clock::now() + 5s;
  while ((port_ = server_.Port()) == 0 && Clock::now() < deadline) {
    // Serve has already returned, so waiting for a port is pointless; Result then hands its
    // outcome to the test.
    if (result_.wait_for(1ms) == std::future_status::ready) return;
  }
  if (port_ == 0) ADD_FAILURE() << "the server did not start listening within 5 s";
}

RunningServer::~RunningServer() {
  (void)server_.Shutdown(Clock::now());
  // The thread uses server_ and promise_ through this, so it has to finish before those members
  // are destroyed.
  thread_.join();
}

std::optional<errors::Result<>> RunningServer::Result(std::chrono::milliseconds timeout) {
  if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return result_.get();
}

// Pins the calling thread to the lowest CPU it is already allowed on: with CPUs 2 and 3 permitted,
// it picks 2. Threads it starts afterwards inherit the mask, so create this before the server.
// Destroy it on the same thread, because pid 0 means the caller.
OneCPU::OneCPU() {
  ::sched_getaffinity(0, sizeof saved_, &saved_);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved_)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
}

OneCPU::~OneCPU() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

// extra holds complete field lines, each ending in CRLF; the final CRLF here is the blank line
// that closes the header, also when extra is empty.
std::string RequestText(std::string_view method, std::string_view target, std::string_view extra) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}\r\n", method, target, extra);
}

}  // namespace quarn::httpserver::testing
