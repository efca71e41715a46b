#include "internal/httpserver/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/httpserver/detail.h"
#include "internal/httpserver/request_parser.h"
#include "internal/logging/log.h"

namespace quarn::httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

// The server's side of Request and Response, which handlers see only through their public methods.
struct Access {
  static Request NewRequest() { return Request(); }
  static Response NewResponse() { return Response(); }
  static void Set(Request& r, std::string_view method, std::string_view path) {
    r.method_ = method;
    r.path_ = path;
  }
  static void Reset(Response& w) {
    w.headers_.clear();
    w.body_.clear();
    w.status_ = 0;
    w.hasDate_ = false;
    w.closeRequested_ = false;
  }
  static int Status(const Response& w) { return w.status_ == 0 ? 200 : w.status_; }
  static const std::string& Headers(const Response& w) { return w.headers_; }
  static const std::string& Body(const Response& w) { return w.body_; }
  static bool HasDate(const Response& w) { return w.hasDate_; }
  static bool CloseRequested(const Response& w) { return w.closeRequested_; }
};

}  // namespace detail

using detail::Access;

const errors::Error& ServerClosed() {
  static const errors::Error err("server closed");
  return err;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error err("shutdown deadline passed with connections still active");
  return err;
}

namespace {

using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;
// Enough for a typical request line and header block, so that one read takes it whole.
constexpr std::size_t kInboxSize = 256;
constexpr std::size_t kSparePending = 64;  // per worker
constexpr std::size_t kMaxKeptCapacity = 4 * 1024;
// A connection that has sent nothing yet stops holding up a shutdown after this long.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
// After an answer that closes the connection, input is read and thrown away until the client closes, so that
// unread input does not make the kernel reset the connection and destroy the answer before the client has
// read it; a client that keeps sending past this much is cut off.
constexpr std::uint32_t kMaxLingerBytes = 4u << 20;
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptRetry = std::chrono::milliseconds(1000);
constexpr auto kFirstDrainPoll = std::chrono::milliseconds(1);
constexpr auto kMaxDrainPoll = std::chrono::milliseconds(500);

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The "Date" text, formatted again only when the second changes.
class DateCache {
 public:
  std::string_view Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != second_) {
      second_ = now.tv_sec;
      tm utc{};
      gmtime_r(&now.tv_sec, &utc);
      // IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; strftime's %a and %b depend on the locale. Written
      // by hand rather than with fmt, which would make the sanitizers probe memory through a pipe, and fail,
      // when the process is out of descriptors.
      static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      char* p = text_;
      const auto put = [&p](std::string_view part) { p = std::copy(part.begin(), part.end(), p); };
      const auto two = [&p](int n) {
        *p++ = static_cast<char>('0' + n / 10);
        *p++ = static_cast<char>('0' + n % 10);
      };
      put(kDays[utc.tm_wday]);
      put(", ");
      two(utc.tm_mday);
      *p++ = ' ';
      put(kMonths[utc.tm_mon]);
      *p++ = ' ';
      const int year = utc.tm_year + 1900;
      two(year / 100);
      two(year % 100);
      *p++ = ' ';
      two(utc.tm_hour);
      *p++ = ':';
      two(utc.tm_min);
      *p++ = ':';
      two(utc.tm_sec);
      put(" GMT");
      size_ = static_cast<std::size_t>(p - text_);
    }
    return {text_, size_};
  }

 private:
  time_t second_ = -1;
  char text_[40] = {};
  std::size_t size_ = 0;
};

enum class ConnState : std::uint8_t {
  kNew,      // accepted, no byte received yet
  kActive,   // inside a request: from its first byte until its answer is written
  kIdle,     // between requests, nothing buffered
  kClosing,  // its last answer is written; input is thrown away until the client closes
  kClosed,   // socket closed; freed when its outstanding read or write completes
};

// What a connection holds only while a request spans reads or an answer does not fit the socket; it goes
// back to the worker's pool as soon as it drains, so that an idle connection holds only its socket and inbox.
struct Pending {
  std::string in;                     // the start of a request whose rest has not arrived
  std::size_t scanned = 0;            // how far in the search for the end of its header block got
  std::optional<RequestParser> body;  // the parse of a body that is still being thrown away
  std::string held;                   // the answer to that request, sent once its body is gone
  std::size_t heldSplit = 0;          // where in held the "Connection" field goes, decided when it is sent
  bool heldClose = false;
  bool heldKeepAlive10 = false;
  std::string out;  // answer bytes that the socket did not take yet
  std::size_t outSent = 0;

  // Nothing of a request or an answer is left.
  bool Empty() const { return in.empty() && !body && out.empty(); }
};

class Worker;

struct Conn : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
  Conn(Socket s, Worker& w) : socket(std::move(s)), worker(&w), accepted(Clock::now()) {}

  Socket socket;
  Worker* worker;
  std::unique_ptr<Pending> pending;
  Clock::time_point accepted;
  std::uint32_t lingered = 0;
  ConnState state = ConnState::kNew;
  bool waiting = false;     // a read or write is outstanding or about to start; it completes even after a close
  bool closeAfter = false;  // the answers being written are the connection's last
  char inbox[kInboxSize];   // where Asio reads; see Worker::waitReadable
};

using ConnList = boost::intrusive::list<Conn, boost::intrusive::constant_time_size<false>>;

enum class BodyResult { kDone, kNeedMore, kStop };

struct Discarded {
  BodyResult result;
  std::size_t consumed;  // how much of the data the parser took
};

// Feeds a body to the parser, which throws it away.
Discarded discardBody(RequestParser& parser, std::string_view data) {
  std::size_t consumed = 0;
  while (!parser.is_done()) {
    if (consumed == data.size()) return {BodyResult::kNeedMore, consumed};
    boost::beast::error_code ec;
    const std::size_t n = parser.put(asio::buffer(data.data() + consumed, data.size() - consumed), ec);
    consumed += n;
    if (ec == boost::beast::http::error::need_more || (!ec && n == 0)) return {BodyResult::kNeedMore, consumed};
    if (ec) return {BodyResult::kStop, consumed};
  }
  return {BodyResult::kDone, consumed};
}

// One thread with its own io_context and the connections that live on it. Everything here runs on that
// thread, except the constructor, Start, Stop and the destructor.
class Worker {
 public:
  Worker(httpserver::Handler& handler, const std::atomic<bool>& draining)
      : ctx_(1), guard_(ctx_.get_executor()), handler_(handler), draining_(draining), readBuffer_(new char[kReadSize]) {
    // Room for a part of answers that reached kReadSize plus the one that crossed it.
    out_.reserve(2 * kReadSize);
    pathScratch_.reserve(256);
    // Asio makes its reactor, and the descriptors it needs, with the first socket; make it now, so that an
    // accept when the process is out of descriptors fails with an error instead of throwing on this context.
    Socket probe(ctx_);
  }

  ~Worker() {
    // Only after the thread has ended: nothing runs any more, so every connection can go, with sockets
    // closed before their io_context.
    while (!conns_.empty()) {
      Conn& c = conns_.front();
      conns_.pop_front();
      delete &c;
    }
  }

  asio::io_context& Context() { return ctx_; }

  void Start() {
    thread_ = std::thread([this] { ctx_.run(); });
  }

  void Stop() {
    guard_.reset();
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Takes over a socket that the acceptor opened on this worker's io_context.
  void Adopt(Socket socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return;
    // Answers go out in one write each; Nagle's algorithm would only hold the next one back.
    socket.set_option(tcp::no_delay(true), ec);
    Conn* c = new Conn(std::move(socket), *this);
    conns_.push_back(*c);
    // Bytes may have arrived, and their readiness been reported, before the socket reached this thread; the
    // first read is tried on the spot, which finds them.
    waitReadable(*c);
  }

  // One step of a shutdown: from now on answers close their connections; idle connections, and new ones that
  // have stayed silent for too long, are closed. Returns how many connections are still active.
  std::size_t Drain() {
    const Clock::time_point now = Clock::now();
    std::size_t active = 0;
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = *it++;
      switch (c.state) {
        case ConnState::kNew:
          if (now - c.accepted < kNewConnectionGrace) {
            ++active;
          } else {
            closeWaiting(c);
          }
          break;
        case ConnState::kActive:
          ++active;
          break;
        case ConnState::kIdle:
          // A request that has reached the socket but not yet this thread is in flight for its client: it
          // is answered, with "Connection: close", rather than lost with the connection.
          if (hasUnreadBytes(c)) {
            ++active;
          } else {
            closeWaiting(c);
          }
          break;
        case ConnState::kClosing:
          closeWaiting(c);
          break;
        case ConnState::kClosed:
          break;
      }
    }
    return active;
  }

 private:
  enum class Outcome { kAnswered, kBlocked, kBroken };

  bool draining() const { return draining_.load(std::memory_order_relaxed); }

  // Reads go through Asio, which tries one on the spot when it is started and so spares the trip through
  // epoll whenever the next request is there already, and which needs no re-arming of epoll for it, as a
  // bare wait would. A read tried on the spot completes later, after other connections may have been
  // served, so its bytes go to the connection's own small inbox; what does not fit there is read straight
  // into the worker's buffer while the connection is handled.
  void waitReadable(Conn& c) {
    c.waiting = true;
    c.socket.async_read_some(asio::buffer(c.inbox, sizeof c.inbox),
                             [&c](const boost::system::error_code& ec, std::size_t n) {
                               c.waiting = false;
                               c.worker->onRead(c, ec, n);
                             });
  }

  void waitWritable(Conn& c) {
    c.waiting = true;
    c.socket.async_wait(Socket::wait_write, [&c](const boost::system::error_code& ec) {
      c.waiting = false;
      if (c.state == ConnState::kClosed || ec) return c.worker->destroy(c);
      if (c.worker->flushPending(c)) c.worker->resume(c);
    });
  }

  static bool hasUnreadBytes(Conn& c) {
    boost::system::error_code ec;
    return c.socket.available(ec) > 0 && !ec;
  }

  // Closes a connection whose wait is outstanding, from outside its own completion; the completion frees it.
  void closeWaiting(Conn& c) {
    boost::system::error_code ignored;
    c.socket.close(ignored);
    c.state = ConnState::kClosed;
    releaseBuffers(c);
  }

  void destroy(Conn& c) {
    releaseBuffers(c);
    conns_.erase(conns_.iterator_to(c));
    delete &c;
  }

  // A connection's buffers come from a small pool of the worker's, so that a request spread over reads, or an
  // answer that the socket did not take whole, costs no allocation once the pool has filled.
  Pending& buffers(Conn& c) {
    if (c.pending == nullptr) {
      if (spare_.empty()) {
        c.pending = std::make_unique<Pending>();
      } else {
        c.pending = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    return *c.pending;
  }

  void releaseBuffers(Conn& c) {
    if (c.pending == nullptr) return;
    std::unique_ptr<Pending> p = std::move(c.pending);
    if (spare_.size() >= kSparePending) return;
    // Only modest capacity is kept; a buffer that grew for a huge request goes back to the system.
    const auto keep = [](std::string& s) {
      if (s.capacity() > kMaxKeptCapacity) std::string().swap(s);
      s.clear();
    };
    keep(p->in);
    keep(p->held);
    keep(p->out);
    p->scanned = 0;
    p->body.reset();
    p->heldSplit = 0;
    p->heldClose = p->heldKeepAlive10 = false;
    p->outSent = 0;
    spare_.push_back(std::move(p));
  }

  // Answers every complete request that has arrived, and waits for more.
  void onRead(Conn& c, const boost::system::error_code& ec, std::size_t n) {
    if (c.state == ConnState::kClosed) return destroy(c);
    // End of input or a broken connection: whatever was unfinished can never be answered.
    if (ec) return destroy(c);
    if (c.state == ConnState::kClosing) return linger(c, n);
    date_ = dates_.Now();
    c.state = ConnState::kActive;
    if (n < sizeof c.inbox) return finish(c, take(c, c.inbox, n));
    // A full inbox: more is probably waiting.
    std::memcpy(readBuffer_.get(), c.inbox, n);
    std::size_t size = n;
    for (;;) {
      const ssize_t got = receive(c, readBuffer_.get() + size, kReadSize - size);
      if (got == kBroken) return destroy(c);
      if (got > 0) size += static_cast<std::size_t>(got);
      // The end of input, if that is what came, is seen again by the next read.
      const Outcome outcome = take(c, readBuffer_.get(), size);
      if (size < kReadSize || outcome != Outcome::kAnswered) return finish(c, outcome);
      if (!flush(c)) return;
      if (c.state == ConnState::kClosing) return waitReadable(c);
      size = 0;
    }
  }

  // Hands what arrived to process, after the unfinished request that the connection holds, if any.
  Outcome take(Conn& c, const char* data, std::size_t size) {
    if (c.pending != nullptr && !c.pending->in.empty()) {
      c.pending->in.append(data, size);
      return process(c, c.pending->in, /*inPending=*/true);
    }
    return process(c, std::string_view(data, size), /*inPending=*/false);
  }

  // Throws away what arrives after the last answer, until the client closes.
  void linger(Conn& c, std::size_t n) {
    for (;;) {
      c.lingered += static_cast<std::uint32_t>(n);
      if (c.lingered > kMaxLingerBytes) return destroy(c);
      if (n < sizeof c.inbox && n < kReadSize) break;
      const ssize_t got = receive(c, readBuffer_.get(), kReadSize);
      if (got == kBroken || got == 0) return destroy(c);
      if (got == kWouldBlock) break;
      n = static_cast<std::size_t>(got);
    }
    waitReadable(c);
  }

  static constexpr ssize_t kWouldBlock = -1;
  static constexpr ssize_t kBroken = -2;

  // Reads what the socket holds: the count, 0 at the end of input, kWouldBlock or kBroken.
  ssize_t receive(Conn& c, char* data, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(c.socket.native_handle(), data, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
      return kBroken;
    }
  }

  // After a blocked write has gone out: requests that arrived with the blocked ones come first.
  void resume(Conn& c) {
    if (c.pending != nullptr && !c.pending->in.empty() && !c.closeAfter) {
      return finish(c, process(c, c.pending->in, /*inPending=*/true));
    }
    idleOrWait(c);
  }

  // Marks the connection idle when nothing of a request is left, closing it instead while the server
  // drains, and waits for its next bytes.
  void idleOrWait(Conn& c) {
    if (c.state == ConnState::kActive && (c.pending == nullptr || c.pending->Empty())) {
      releaseBuffers(c);
      c.state = ConnState::kIdle;
      if (draining()) return destroy(c);
    }
    // The read starts after the connections already waiting to be served have had their turn: by then the
    // client has often sent its next request, and the read that Asio tries on the spot takes it without a
    // wait in epoll, instead of failing once more.
    c.waiting = true;
    asio::post(ctx_, [&c] { c.worker->waitReadable(c); });
  }

  // Answers the complete requests at the start of data, in order, into out_, and keeps the unfinished rest.
  // kBlocked: the socket stopped taking answers; the rest of data waits in the connection until it does.
  Outcome process(Conn& c, std::string_view data, bool inPending) {
    Outcome outcome = Outcome::kAnswered;
    std::size_t pos = 0;
    std::size_t scanFrom = inPending ? c.pending->scanned : 0;
    while (pos < data.size() && !c.closeAfter) {
      if (c.pending != nullptr && c.pending->body) {
        const Discarded d = discardBody(*c.pending->body, data.substr(pos));
        pos += d.consumed;
        scanFrom = 0;
        if (d.result == BodyResult::kNeedMore) break;
        releaseHeld(c, d.result == BodyResult::kStop);
        continue;
      }
      const std::string_view rest = data.substr(pos);
      const HeaderEnd end = FindHeaderEnd(rest, scanFrom);
      if (end.size == 0) {
        scanFrom = end.resumeAt;
        if (rest.size() > kMaxHeaderBytes) refuse(c, 431);
        break;
      }
      scanFrom = 0;
      if (end.size > kMaxHeaderBytes) {
        refuse(c, 431);
        break;
      }
      pos += handleRequest(c, rest);
      // A long run of pipelined requests is answered in parts, so that out_ stays the size it has.
      if (out_.size() >= kReadSize && (outcome = sendEarly(c)) != Outcome::kAnswered) break;
    }
    if (outcome == Outcome::kBroken) return outcome;
    keepRest(c, data, pos, inPending, scanFrom);
    return outcome;
  }

  Outcome sendEarly(Conn& c) {
    const ssize_t n = sendSome(c, out_.data(), out_.size());
    if (n < 0) {
      out_.clear();
      return Outcome::kBroken;
    }
    if (static_cast<std::size_t>(n) < out_.size()) {
      Pending& p = buffers(c);
      p.out.assign(out_, static_cast<std::size_t>(n));
      p.outSent = 0;
      out_.clear();
      return Outcome::kBlocked;
    }
    out_.clear();
    return Outcome::kAnswered;
  }

  // Sends what process answered and goes on with the connection.
  void finish(Conn& c, Outcome outcome) {
    if (outcome == Outcome::kBroken) return destroy(c);
    if (outcome == Outcome::kBlocked) return waitWritable(c);
    if (!flush(c)) return;
    idleOrWait(c);
  }

  void keepRest(Conn& c, std::string_view data, std::size_t pos, bool inPending, std::size_t scanFrom) {
    if (c.closeAfter) {
      // Nothing after the last answer is ever parsed.
      if (c.pending != nullptr) {
        c.pending->in.clear();
        c.pending->body.reset();
      }
      return;
    }
    if (inPending) {
      std::string& in = c.pending->in;
      in.erase(0, pos);
    } else if (pos < data.size()) {
      buffers(c).in.assign(data.substr(pos));
    }
    if (c.pending != nullptr) c.pending->scanned = c.pending->in.empty() ? 0 : scanFrom;
  }

  // Parses the request whose header block starts data, answers it, and throws its body away. Returns how
  // many bytes of data it used.
  std::size_t handleRequest(Conn& c, std::string_view data) {
    RequestParser parser;
    parser.eager(false);
    boost::beast::error_code ec;
    const std::size_t headerSize = parser.put(asio::buffer(data.data(), data.size()), ec);
    if (ec || !parser.is_header_done()) {
      refuse(c, parser.RefusalFor(ec, data));
      return data.size();
    }
    const std::optional<Target> target = ParseTarget(parser.Target(), pathScratch_);
    if (!target) {
      refuse(c, 400);
      return data.size();
    }

    const bool http11 = parser.HTTP11();
    const bool chunked = parser.chunked();
    const boost::optional<std::uint64_t> length = parser.content_length();
    const bool hasBody = chunked || (length && *length > 0);
    bool close = !parser.keep_alive();
    // A sender of HTTP/1.0 may not know chunked coding, so such a message's framing cannot be trusted: what
    // follows its body might be a request that an intermediary took as part of it.
    if (!http11 && chunked) close = true;
    const bool keepAlive10 = !http11 && !close;
    bool readBody = hasBody;
    if (hasBody && parser.ExpectsContinue() && http11) {
      // The client waits for a go-ahead that is never sent; the answer goes at once instead, and the
      // connection cannot be reused while the body's fate is unknown.
      close = true;
      readBody = false;
    } else if (length && *length >= kMaxDiscardBytes) {
      close = true;
      readBody = false;
    }

    Access::Reset(response_);
    const bool head = parser.Method() == "HEAD";
    if (target->form == TargetForm::kAsterisk && parser.Method() == "OPTIONS") {
      response_.WriteHeader(200);  // with "Content-Length: 0", as the body is empty
    } else {
      Access::Set(request_, parser.Method(), target->path);
      try {
        handler_.ServeHTTP(response_, request_);
      } catch (const std::exception& e) {
        // A handler must not take the worker thread down with it; the request gets no answer.
        logging::Info(fmt::format("http: handler failed: {}", e.what()));
        c.closeAfter = true;
        return data.size();
      } catch (...) {
        logging::Info("http: handler failed");
        c.closeAfter = true;
        return data.size();
      }
    }
    close = close || Access::CloseRequested(response_);

    std::size_t used = headerSize;
    if (readBody) {
      const Discarded d = discardBody(parser, data.substr(used));
      used += d.consumed;
      if (d.result == BodyResult::kNeedMore) {
        Pending& p = buffers(c);
        p.held.clear();
        p.heldSplit = appendAnswer(p.held, head, "");
        p.heldClose = close;
        p.heldKeepAlive10 = keepAlive10;
        p.body.emplace(std::move(parser));
        return used;
      }
      close = close || d.result == BodyResult::kStop;
    }
    appendAnswer(out_, head, connectionField(c, close, keepAlive10));
    return used;
  }

  // Sends the answer that waited for its request's body to be thrown away.
  void releaseHeld(Conn& c, bool close) {
    Pending& p = *c.pending;
    const std::string_view field = connectionField(c, close || p.heldClose, p.heldKeepAlive10);
    out_.append(p.held, 0, p.heldSplit);
    out_.append(field);
    out_.append(p.held, p.heldSplit);
    p.held.clear();
    p.body.reset();
  }

  // Decides whether the connection ends after this answer, and which "Connection" field says so.
  std::string_view connectionField(Conn& c, bool close, bool keepAlive10) {
    if (close || draining()) {
      c.closeAfter = true;
      return "Connection: close\r\n";
    }
    return keepAlive10 ? "Connection: keep-alive\r\n" : "";
  }

  void refuse(Conn& c, int status) {
    Access::Reset(response_);
    response_.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response_.WriteHeader(status);
    char text[64];
    char* end = std::to_chars(text, text + 4, status).ptr;
    *end++ = ' ';
    const std::string_view reason = reasonPhrase(status);
    end = std::copy(reason.begin(), reason.end(), end);
    response_.Write(std::string_view(text, static_cast<std::size_t>(end - text)));
    c.closeAfter = true;
    appendAnswer(out_, /*head=*/false, "Connection: close\r\n");
  }

  // Appends the answer in response_ to out, the "Connection" field right after the status line. Returns
  // where that field stands, so that an answer kept back can have it decided later.
  std::size_t appendAnswer(std::string& out, bool head, std::string_view connection) {
    const int status = Access::Status(response_);
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<std::uint64_t>(status));
    out.push_back(' ');
    out.append(reasonPhrase(status));
    out.append("\r\n");
    const std::size_t split = out.size();
    out.append(connection);
    out.append(Access::Headers(response_));
    if (!Access::HasDate(response_)) {
      out.append("Date: ");
      out.append(date_);
      out.append("\r\n");
    }
    // These statuses never carry a body, so they carry no length either.
    const bool bodyless = status < 200 || status == 204 || status == 304;
    if (!bodyless) {
      out.append("Content-Length: ");
      appendNumber(out, Access::Body(response_).size());
      out.append("\r\n");
    }
    out.append("\r\n");
    if (!bodyless && !head) out.append(Access::Body(response_));
    return split;
  }

  // Sends out_ in one write. Returns false when the connection is gone or waits for the socket to take the rest.
  bool flush(Conn& c) {
    if (out_.empty()) {
      if (c.closeAfter) startClosing(c);
      return true;
    }
    const ssize_t n = sendSome(c, out_.data(), out_.size());
    if (n < 0) {
      out_.clear();
      destroy(c);
      return false;
    }
    if (static_cast<std::size_t>(n) < out_.size()) {
      Pending& p = buffers(c);
      p.out.assign(out_, static_cast<std::size_t>(n));
      p.outSent = 0;
      out_.clear();
      waitWritable(c);
      return false;
    }
    out_.clear();
    if (c.closeAfter) startClosing(c);
    return true;
  }

  // Continues a write that the socket did not take whole. Returns false when it must wait again or the
  // connection is gone.
  bool flushPending(Conn& c) {
    Pending& p = *c.pending;
    const ssize_t n = sendSome(c, p.out.data() + p.outSent, p.out.size() - p.outSent);
    if (n < 0) {
      destroy(c);
      return false;
    }
    p.outSent += static_cast<std::size_t>(n);
    if (p.outSent < p.out.size()) {
      waitWritable(c);
      return false;
    }
    p.out.clear();
    p.outSent = 0;
    if (c.closeAfter) startClosing(c);
    return true;
  }

  // Returns how much the socket took (0 when it is full), or -1 when the connection is broken.
  ssize_t sendSome(Conn& c, const char* data, std::size_t size) {
    for (;;) {
      const ssize_t n = ::send(c.socket.native_handle(), data, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  void startClosing(Conn& c) {
    if (c.state == ConnState::kClosing) return;
    ::shutdown(c.socket.native_handle(), SHUT_WR);
    c.state = ConnState::kClosing;
    releaseBuffers(c);
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  httpserver::Handler& handler_;
  // Set once by a shutdown, before it polls the workers, so that an answer being made at that moment already
  // closes its connection.
  const std::atomic<bool>& draining_;
  ConnList conns_;
  std::unique_ptr<char[]> readBuffer_;
  std::string out_;  // the answers of one read, sent together
  std::string pathScratch_;
  Request request_ = Access::NewRequest();
  Response response_ = Access::NewResponse();
  DateCache dates_;
  std::string_view date_;
  std::vector<std::unique_ptr<Pending>> spare_;
};

// The number of CPUs this process may run on, which may be fewer than the machine has.
std::size_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string formatPause(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return fmt::format("{}s", pause.count() / 1000);
  return fmt::format("{}ms", pause.count());
}

}  // namespace

errors::Result<HostPort> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected(errors::Error("missing ']' in address"));
    if (close + 1 == address.size()) return std::unexpected(errors::Error("missing port in address"));
    if (address[close + 1] != ':') return std::unexpected(errors::Error("unexpected text after ']' in address"));
    const std::string_view host = address.substr(1, close - 1);
    const std::string_view port = address.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected(errors::Error("unexpected bracket in address"));
    }
    return HostPort{std::string(host), std::string(port)};
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(errors::Error("missing port in address"));
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::unexpected(errors::Error("too many colons in address"));
  if (address.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(errors::Error("unexpected bracket in address"));
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

namespace {

errors::Result<std::uint16_t> resolvePort(const std::string& port) {
  if (port.empty()) return 0;  // any free port, as with "0"
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected(errors::Error(fmt::format("invalid port {}", port)));
    }
    return static_cast<std::uint16_t>(value);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(errors::Error(fmt::format("unknown port {}", port)));
  }
  std::uint16_t value = 0;
  if (found->ai_family == AF_INET) {
    value = ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port);
  } else if (found->ai_family == AF_INET6) {
    value = ntohs(reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_port);
  }
  freeaddrinfo(found);
  return value;
}

// A host name is looked up only when it could be one, so that text such as " 127.0.0.1" fails at once
// instead of being sent to a resolver.
bool plausibleHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct ListenTarget {
  std::optional<tcp::endpoint> endpoint;  // nullopt: every address, IPv6 and IPv4 where possible
  std::uint16_t port = 0;
};

errors::Result<ListenTarget> resolveListenAddress(const std::string& address) {
  auto parts = splitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto port = resolvePort(parts->port);
  if (!port) return std::unexpected(port.error());
  ListenTarget target;
  target.port = *port;
  if (parts->host.empty()) return target;

  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(parts->host, ec);
  if (!ec) {
    target.endpoint = tcp::endpoint(literal, *port);
    return target;
  }
  if (!plausibleHostName(parts->host)) {
    return std::unexpected(errors::Error(fmt::format("lookup {}: no such host", parts->host)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(parts->host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return std::unexpected(errors::Error(fmt::format("lookup {}: {}", parts->host, gai_strerror(rc))));
  }
  // One listening socket only: an IPv4 address when the name has one, as most clients try that first.
  const addrinfo* chosen = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  if (chosen->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    target.endpoint = tcp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), *port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    target.endpoint = tcp::endpoint(asio::ip::address_v6(bytes, sin6->sin6_scope_id), *port);
  }
  freeaddrinfo(found);
  return target;
}

}  // namespace

class Server::Impl {
 public:
  Impl(std::string address, httpserver::Handler& handler)
      : address_(std::move(address)), handler_(handler), acceptor_(acceptCtx_), retry_(acceptCtx_) {}

  ~Impl() {
    stopAccepting();
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return inServe_ == 0; });
    }
    for (auto& w : workers_) w->Stop();
    workers_.clear();
  }

  errors::Result<> Serve() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return std::unexpected(ServerClosed());
      if (inServe_ > 0) return std::unexpected(errors::Error("serve: already serving"));
      ++inServe_;
    }
    errors::Result<> result;
    try {
      result = serve();
    } catch (const std::exception& e) {
      // Asio and the thread library throw when the process runs out of descriptors, memory or threads.
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      result = std::unexpected(errors::Error(fmt::format("serving {}: {}", address_, e.what())));
    }
    {
      std::lock_guard lock(mu_);
      serving_ = false;
      --inServe_;
      port_ = 0;
      changed_.notify_all();
    }
    return result;
  }

  errors::Result<> Shutdown(Clock::time_point deadline) {
    stopAccepting();
    auto interval = std::chrono::duration_cast<Clock::duration>(kFirstDrainPoll);
    for (;;) {
      const std::optional<std::size_t> active = pollWorkers(deadline);
      if (active && *active == 0) return {};
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return std::unexpected(DeadlineExceeded());
      std::this_thread::sleep_for(std::min(interval, deadline - now));
      interval = std::min(interval * 2, std::chrono::duration_cast<Clock::duration>(kMaxDrainPoll));
    }
  }

  std::uint16_t Port() const { return port_.load(); }

 private:
  errors::Result<> serve() {
    const auto target = resolveListenAddress(address_);
    {
      std::lock_guard lock(mu_);
      // A shutdown that came while the address was being resolved wins, also over a failed lookup: the server
      // was closed before it could listen.
      if (stopping_) return std::unexpected(ServerClosed());
      if (!target) return errors::Wrap(fmt::format("listening on {}", address_), target.error());
      if (auto listened = listen(*target); !listened) {
        return errors::Wrap(fmt::format("listening on {}", address_), listened.error());
      }
      if (workers_.empty()) {
        const std::size_t n = usableCPUs();
        for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>(handler_, draining_));
        for (auto& w : workers_) w->Start();
      }
      serving_ = true;
      boost::system::error_code ec;
      port_ = acceptor_.local_endpoint(ec).port();
    }
    acceptError_.clear();
    acceptCtx_.restart();
    accept();
    acceptCtx_.run();
    if (acceptError_) {
      return std::unexpected(errors::Error(fmt::format("accepting connection: {}", acceptError_.message())));
    }
    return std::unexpected(ServerClosed());
  }

  errors::Result<> listen(const ListenTarget& target) {
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (target.endpoint) {
      endpoint = *target.endpoint;
      acceptor_.open(endpoint.protocol(), ec);
    } else {
      // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone where IPv6 is missing.
      endpoint = tcp::endpoint(tcp::v6(), target.port);
      acceptor_.open(tcp::v6(), ec);
      if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        endpoint = tcp::endpoint(tcp::v4(), target.port);
        ec.clear();
        acceptor_.open(tcp::v4(), ec);
      }
    }
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return std::unexpected(errors::Error(ec.message()));
    }
    return {};
  }

  Worker& nextWorker() {
    Worker& w = *workers_[nextWorker_];
    nextWorker_ = (nextWorker_ + 1) % workers_.size();
    return w;
  }

  void accept() {
    Worker& w = nextWorker();
    acceptor_.async_accept(w.Context(), [this, &w](const boost::system::error_code& ec, Socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;  // the acceptor was closed
      if (ec) {
        if (!isTemporaryAcceptError(ec)) {
          acceptError_ = ec;
          boost::system::error_code ignored;
          acceptor_.close(ignored);
          return;
        }
        pause_ = pause_.count() == 0 ? kFirstAcceptRetry : std::min(pause_ * 2, kMaxAcceptRetry);
        logging::Info(fmt::format("http: Accept error: {}; retrying in {}", ec.message(), formatPause(pause_)));
        retry_.expires_after(pause_);
        retry_.async_wait([this](const boost::system::error_code& waitError) {
          if (!waitError && acceptor_.is_open()) accept();
        });
        return;
      }
      pause_ = std::chrono::milliseconds(0);
      asio::post(w.Context(), [&w, s = std::move(socket)]() mutable { w.Adopt(std::move(s)); });
      accept();
    });
  }

  // Marks the server stopping and closes the listener, waiting until the accept loop has ended, so that no
  // connection can arrive after the idle ones have been closed.
  void stopAccepting() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    draining_ = true;
    if (!serving_) return;
    asio::post(acceptCtx_, [this] {
      // Connections that the kernel has completed already were accepted as far as their clients can tell;
      // they are taken over like the others rather than reset with the listener.
      boost::system::error_code ec;
      acceptor_.non_blocking(true, ec);
      while (!ec) {
        Worker& w = nextWorker();
        Socket socket = acceptor_.accept(w.Context(), ec);
        if (!ec) asio::post(w.Context(), [&w, s = std::move(socket)]() mutable { w.Adopt(std::move(s)); });
      }
      acceptor_.close(ec);
      retry_.cancel();
    });
    changed_.wait(lock, [this] { return !serving_; });
  }

  // Asks every worker to drain and count its active connections. Returns the total, or nullopt when some
  // worker did not answer in time (one that is stuck in a handler has an active connection anyway).
  std::optional<std::size_t> pollWorkers(Clock::time_point deadline) {
    struct Tally {
      std::mutex mu;
      std::condition_variable done;
      std::size_t waiting;
      std::size_t active = 0;
    };
    auto tally = std::make_shared<Tally>();
    tally->waiting = workers_.size();
    for (auto& w : workers_) {
      asio::post(w->Context(), [worker = w.get(), tally] {
        const std::size_t active = worker->Drain();
        std::lock_guard lock(tally->mu);
        tally->active += active;
        if (--tally->waiting == 0) tally->done.notify_all();
      });
    }
    // Even past the deadline the workers get a moment to answer, so that a shutdown with nothing active
    // succeeds.
    const Clock::time_point limit = std::max(deadline, Clock::now() + std::chrono::seconds(1));
    std::unique_lock lock(tally->mu);
    if (!tally->done.wait_until(lock, limit, [&] { return tally->waiting == 0; })) return std::nullopt;
    return tally->active;
  }

  const std::string address_;
  httpserver::Handler& handler_;
  asio::io_context acceptCtx_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::chrono::milliseconds pause_{0};
  boost::system::error_code acceptError_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t nextWorker_ = 0;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> draining_{false};

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool serving_ = false;
  int inServe_ = 0;
};

namespace detail {

std::string ServeInProcess(Handler& handler, const std::vector<std::string_view>& pieces) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return {};
  const int peer = fds[1];
  // The worker's thread is never started: its io_context runs here, between the writes and reads below.
  static const std::atomic<bool> notDraining{false};
  Worker worker(handler, notDraining);
  Socket socket(worker.Context());
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(peer);
    return {};
  }
  worker.Adopt(std::move(socket));

  std::string out;
  bool ended = false;  // the server closed its side
  // Lets the worker run and collects its answers until neither it nor the socket has anything left to do.
  const auto settle = [&] {
    for (;;) {
      bool progressed = worker.Context().poll() > 0;
      char buffer[16384];
      ssize_t n = -1;
      while (!ended && (n = ::recv(peer, buffer, sizeof buffer, 0)) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
          break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        progressed = true;
      }
      if (n == 0) ended = true;
      if (!progressed) return;
    }
  };
  for (std::string_view piece : pieces) {
    while (!piece.empty() && !ended) {
      const ssize_t n = ::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ended = true;  // the server closed the connection and threw the rest away
        break;
      }
      if (n > 0) piece.remove_prefix(static_cast<std::size_t>(n));
      settle();
    }
    settle();
  }
  ::shutdown(peer, SHUT_WR);
  settle();
  ::close(peer);
  settle();
  return out;
}

}  // namespace detail

Server::Server(std::string address, Handler& handler) : impl_(std::make_unique<Impl>(std::move(address), handler)) {}

Server::~Server() = default;

errors::Result<> Server::Serve() { return impl_->Serve(); }

errors::Result<> Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->Shutdown(deadline); }

std::uint16_t Server::Port() const { return impl_->Port(); }

}  // namespace quarn::httpserver
