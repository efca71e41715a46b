// A worker thread and the connections that live on it: each connection's reads, requests, answers and close.
#include "internal/httpserver/worker.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>

#include "internal/httpserver/request_parser.h"
#include "internal/logging/log.h"

namespace quarn::httpserver {

using detail::Access;

namespace {

// New connections taken in one turn of the worker: a few only, so that the other workers take their share of
// a burst, and the connections already on this one are not kept waiting behind it.
constexpr int kAcceptBatch = 4;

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
    const std::size_t n = parser.PutBody(data.substr(consumed), ec);
    consumed += n;
    if (ec == boost::beast::http::error::need_more || (!ec && n == 0)) return {BodyResult::kNeedMore, consumed};
    if (ec) return {BodyResult::kStop, consumed};
  }
  return {BodyResult::kDone, consumed};
}

// Unwinds a thread whose call was taken over out of the io_context's run, from the completion it was in; Asio
// lets a handler's exception out of run on that thread alone, and the io_context goes on under the others.
struct LeftInCall {
  Conn* conn;
};

}  // namespace

Scratch::Scratch() : readBuffer(new char[kReadSize]) {
  // Room for a part of answers that reached kReadSize plus the one that crossed it.
  out.reserve(2 * kReadSize);
  path.reserve(256);
}

// The concurrency hint of one thread still has Asio lock, and two threads are inside run only while one of
// them is in a call that was taken over, which runs nothing of Asio's until it has left.
Worker::Worker(httpserver::Handler& handler, std::shared_ptr<const std::atomic<bool>> draining)
    : ctx_(1),
      guard_(ctx_.get_executor()),
      listener_(ctx_),
      handler_(handler),
      draining_(std::move(draining)),
      lingerTimer_(ctx_) {
  // Asio makes its reactor, and the descriptors it needs, with the first socket; make it now, so that an
  // accept when the process is out of descriptors fails with an error instead of throwing on this context.
  Socket probe(ctx_);
}

Worker::~Worker() {
  // Only once no thread runs it: nothing runs any more, so every connection can go, with sockets
  // closed before their io_context.
  for (ConnList* list : {&conns_, &closing_}) {
    while (!list->empty()) delete &list->front();
  }
}

void Worker::Use(Scratch& scratch) {
  thread_.store(::gettid(), std::memory_order_release);
  s_ = &scratch;
  s_->date = s_->dates.Now();
}

bool Worker::Run(Scratch& scratch) {
  Use(scratch);
  try {
    ctx_.run();
    return false;
  } catch (const LeftInCall& left) {
    // Posted from outside run, so that Asio wakes the thread that runs the io_context now.
    asio::post(ctx_, [&c = *left.conn] { c.worker->afterCall(c); });
    return true;
  }
}

void Worker::Halt() {
  guard_.reset();
  ctx_.stop();
}

void Worker::Adopt(Socket socket) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return;
  Conn* c = new Conn(std::move(socket), *this);
  conns_.push_back(*c);
  readLater(*c);
}

void Worker::Listen(int fd, const tcp& protocol, Listening& shared) {
  asio::post(ctx_, [this, fd, protocol, &shared] {
    ++listenRound_;
    acceptPaused_ = false;
    listening_ = &shared;
    listenProtocol_ = protocol;
    boost::system::error_code ec;
    AssignListening(listener_, protocol, fd, ec);
    if (ec) {
      ::close(fd);
      shared.open.fetch_sub(1);
      return shared.failed(*this, ec);
    }
    acceptSome();
  });
}

void Worker::ResumeAccepting() {
  asio::post(ctx_, [this] {
    if (!acceptPaused_) return;
    acceptPaused_ = false;
    if (tookSinceWait_) return requeue();
    acceptSome();
  });
}

void Worker::StopListening(bool takeBacklog) {
  asio::post(ctx_, [this, takeBacklog] {
    if (!listener_.is_open()) return;
    ++listenRound_;
    acceptPaused_ = false;
    if (listening_->open.fetch_sub(1) == 1 && takeBacklog) {
      // Connections that the kernel has completed already were accepted as far as their clients can tell;
      // they are taken over like the others rather than reset with the listener.
      for (;;) {
        const int fd = ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          adopt(fd);
        } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
          break;
        }
      }
    }
    boost::system::error_code ignored;
    listener_.close(ignored);
  });
}

void Worker::acceptSome() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (!listening_->accepted.load(std::memory_order_relaxed)) {
        listening_->accepted.store(true, std::memory_order_relaxed);
      }
      tookSinceWait_ = true;
      adopt(fd);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The next connection is another worker's, if another waits.
      if (tookSinceWait_ && listening_->open.load(std::memory_order_relaxed) > 1) return requeue();
      return waitAcceptable();
    }
    // A connection that its client reset before it was accepted is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    acceptPaused_ = true;
    return listening_->failed(*this, boost::system::error_code(errno, boost::system::system_category()));
  }
  asio::post(ctx_, [this, round = listenRound_] {
    if (round == listenRound_) acceptSome();
  });
}

void Worker::requeue() {
  if (const boost::system::error_code ec = RequeueListening(listener_)) {
    // A wait would never end: the failure is the listener's, as a failed accept is. Until it is made again,
    // tookSinceWait_ says so.
    acceptPaused_ = true;
    return listening_->failed(*this, ec);
  }
  tookSinceWait_ = false;
  waitAcceptable();
}

void Worker::waitAcceptable() {
  listener_.async_wait(Socket::wait_read, [this, round = listenRound_](const boost::system::error_code& ec) {
    if (!ec && round == listenRound_) acceptSome();
  });
}

void Worker::adopt(int fd) {
  boost::system::error_code ec;
  Socket socket(ctx_);
  AssignAccepted(socket, listenProtocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  Adopt(std::move(socket));
}

std::size_t Worker::Drain() {
  const Clock::time_point now = Clock::now();
  std::size_t active = 0;
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = *it++;
    switch (c.state) {
      case ConnState::kNew:
        if (now - c.since < kNewConnectionGrace) {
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
      case ConnState::kClosing:  // on closing_ instead
      case ConnState::kClosed:
        break;
    }
  }
  // A connection that lingers keeps doing so, for its last answer's sake, until its client closes or its
  // time is up; the shutdown waits for it as for an active one.
  return active + closing_.size();
}

void Worker::waitReadable(Conn& c) {
  c.waiting = true;
  c.socket.async_wait(Socket::wait_read, [&c](const boost::system::error_code& ec) {
    c.waiting = false;
    if (c.state == ConnState::kClosed || ec) return c.worker->destroy(c);
    c.worker->onReadable(c);
  });
}

void Worker::readLater(Conn& c) {
  c.waiting = true;
  asio::post(ctx_, [&c] {
    c.waiting = false;
    if (c.state == ConnState::kClosed) return c.worker->destroy(c);
    c.worker->onReadable(c);
  });
}

void Worker::waitWritable(Conn& c) {
  c.waiting = true;
  c.socket.async_wait(Socket::wait_write, [&c](const boost::system::error_code& ec) {
    c.waiting = false;
    if (c.state == ConnState::kClosed || ec) return c.worker->destroy(c);
    if (c.worker->flushPending(c)) c.worker->resume(c);
  });
}

bool Worker::hasUnreadBytes(Conn& c) {
  boost::system::error_code ec;
  return c.socket.available(ec) > 0 && !ec;
}

void Worker::closeWaiting(Conn& c) {
  boost::system::error_code ignored;
  c.socket.close(ignored);
  c.state = ConnState::kClosed;
  releaseBuffers(c);
}

void Worker::destroy(Conn& c) {
  releaseBuffers(c);
  delete &c;  // which takes it off its list
}

Pending& Worker::buffers(Conn& c) {
  if (c.pending == nullptr) c.pending = s_->pool.Take();
  return *c.pending;
}

void Worker::releaseBuffers(Conn& c) {
  if (c.pending != nullptr) s_->pool.Give(std::move(c.pending));
}

void Worker::onReadable(Conn& c) {
  if (c.state == ConnState::kClosing) return linger(c);
  // One buffer's worth is this connection's share of the worker for this turn; what else it sent waits in the
  // socket until the other connections have had theirs.
  const ssize_t got = receive(c, s_->readBuffer.get(), kReadSize);
  // End of input or a broken connection: whatever was unfinished can never be answered.
  if (got == kBroken || got == 0) return destroy(c);
  if (got == kWouldBlock) return waitReadable(c);
  c.state = ConnState::kActive;
  const Outcome outcome = take(c, s_->readBuffer.get(), static_cast<std::size_t>(got));
  // A full buffer may have left more in the socket.
  if (got == static_cast<ssize_t>(kReadSize)) c.clientDone = false;
  finish(c, outcome);
}

Worker::Outcome Worker::take(Conn& c, const char* data, std::size_t size) {
  if (c.pending != nullptr && !c.pending->in.empty()) {
    c.pending->in.append(data, size);
    return process(c, c.pending->in, /*inPending=*/true);
  }
  return process(c, std::string_view(data, size), /*inPending=*/false);
}

void Worker::linger(Conn& c) {
  const ssize_t got = receive(c, s_->readBuffer.get(), kReadSize);
  if (got == kBroken || got == 0) return destroy(c);
  if (got == kWouldBlock) return waitReadable(c);
  c.lingered += static_cast<std::uint32_t>(got);
  if (c.lingered > kMaxLingerBytes) return destroy(c);
  readLater(c);
}

ssize_t Worker::receive(Conn& c, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(c.socket.native_handle(), data, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return kBroken;
  }
}

void Worker::resume(Conn& c) {
  if (c.pending != nullptr && !c.pending->in.empty() && !c.closeAfter) {
    return finish(c, process(c, c.pending->in, /*inPending=*/true));
  }
  idleOrWait(c);
}

void Worker::idleOrWait(Conn& c) {
  if (c.state == ConnState::kActive && (c.pending == nullptr || c.pending->Empty())) {
    releaseBuffers(c);
    c.state = ConnState::kIdle;
    // As in Drain: a request that has reached the socket meanwhile is answered; a close with it unread would
    // be a reset, which also throws away what of the last answer the kernel has not sent yet.
    if (draining() && !hasUnreadBytes(c)) return destroy(c);
  }
  if (c.state == ConnState::kClosing) {
    // The client asked for the close and sent nothing after its request, so nothing unread can make the
    // kernel reset the connection: it closes at once.
    if (c.clientDone) return destroy(c);
    // After a closing answer the client reads it before it closes, so there is nothing to read yet.
    return waitReadable(c);
  }
  readLater(c);
}

Worker::Outcome Worker::process(Conn& c, std::string_view data, bool inPending) {
  // Also after a pause in which the answers waited for the socket.
  s_->date = s_->dates.Now();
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
    if (c.blanksAllowed > 0) {
      while (c.blanksAllowed > 0 && pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) {
        ++pos;
        --c.blanksAllowed;
      }
      if (pos == data.size()) break;
      c.blanksAllowed = 0;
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
    pos += handleRequest(c, rest, end.size);
    // A long run of pipelined requests is answered in parts, so that the answers stay the size they have.
    if (s_->out.size() >= kReadSize && (outcome = sendEarly(c)) != Outcome::kAnswered) break;
  }
  if (outcome == Outcome::kBroken) return outcome;
  keepRest(c, data, pos, inPending, scanFrom);
  return outcome;
}

Worker::Outcome Worker::sendEarly(Conn& c) {
  std::string& out = s_->out;
  const ssize_t n = sendSome(c, out.data(), out.size());
  if (n < 0) {
    out.clear();
    return Outcome::kBroken;
  }
  if (static_cast<std::size_t>(n) < out.size()) {
    Pending& p = buffers(c);
    p.out.assign(out, static_cast<std::size_t>(n));
    p.outSent = 0;
    out.clear();
    return Outcome::kBlocked;
  }
  out.clear();
  return Outcome::kAnswered;
}

void Worker::finish(Conn& c, Outcome outcome) {
  if (outcome == Outcome::kBroken) return destroy(c);
  if (outcome == Outcome::kBlocked) return waitWritable(c);
  if (!flush(c)) return;
  idleOrWait(c);
}

void Worker::keepRest(Conn& c, std::string_view data, std::size_t pos, bool inPending, std::size_t scanFrom) {
  if (c.closeAfter) {
    // Nothing after the last answer is ever parsed; but the client sent it, so the close lingers.
    if (pos < data.size()) c.clientDone = false;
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

std::size_t Worker::handleRequest(Conn& c, std::string_view data, std::size_t headerSize) {
  // This thread's set, which stays its own should its handler call be taken over (see Scratch).
  Scratch& s = *s_;
  const PreparedHeader header = PrepareHeader(data, headerSize, s.header);
  RequestParser parser;
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(asio::buffer(header.block.data(), header.block.size()), ec);
  if (ec || !parser.is_header_done()) {
    refuse(c, parser.RefusalFor(ec, header.block));
    return data.size();
  }
  const std::optional<Target> target = ParseTarget(parser.Target(), parser.Method() == "CONNECT", s.path);
  if (!target) {
    refuse(c, 400);
    return data.size();
  }
  // After a POST, up to four CR or LF bytes that some clients send after the body are skipped before the
  // next request line.
  c.blanksAllowed = parser.Method() == "POST" ? 4 : 0;

  const bool http11 = parser.HTTP11();
  // The handler's answer carries the request's version; the preface's answer, like the server's own
  // refusals, says HTTP/1.1.
  const bool http10 = !http11 && !header.preface;
  const bool chunked = parser.chunked();
  const boost::optional<std::uint64_t> length = parser.content_length();
  const bool hasBody = chunked || (length && *length > 0);
  bool close = !parser.keep_alive();
  c.clientDone = close && !hasBody;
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

  Access::Reset(s.response);
  const bool head = parser.Method() == "HEAD";
  bool takenOver = false;
  if (target->form == TargetForm::kAsterisk && parser.Method() == "OPTIONS") {
    s.response.WriteHeader(200);  // with "Content-Length: 0", as the body is empty
  } else {
    Access::Set(s.request, parser.Method(), target->path);
    const std::uint64_t mark = call_.load(std::memory_order_relaxed) + 1;
    call_.store(mark, std::memory_order_release);
    const bool returned = callHandler(s);
    // Whichever of this thread and the watch moves the mark on owns the worker from here: when the watch
    // has, this thread touches nothing of the worker's but this connection, until it hands it back.
    takenOver = !TakeFromCall(mark);
    if (takenOver) s.date = s.dates.Now();  // the call may have taken long
    if (!returned) {
      // The request gets no answer.
      c.closeAfter = true;
      if (takenOver) handBack(c, s, {});
      return data.size();
    }
  }
  close = close || Access::CloseRequested(s.response);

  std::size_t used = headerSize;
  if (readBody) {
    const Discarded d = discardBody(parser, data.substr(used));
    used += d.consumed;
    if (d.result == BodyResult::kNeedMore) {
      if (c.pending == nullptr) c.pending = s.pool.Take();
      Pending& p = *c.pending;
      p.held.clear();
      p.heldMarks = appendAnswer(p.held, s.response, http10, head, "", s.date);
      p.heldClose = close;
      p.heldKeepAlive10 = keepAlive10;
      p.body.emplace(std::move(parser));
      if (takenOver) handBack(c, s, data.substr(used));
      return used;
    }
    close = close || d.result == BodyResult::kStop;
  }
  appendAnswer(s.out, s.response, http10, head, connectionField(c, close, keepAlive10), s.date);
  if (takenOver) handBack(c, s, data.substr(used));
  return used;
}

bool Worker::callHandler(Scratch& s) {
  try {
    handler_.ServeHTTP(s.response, s.request);
    return true;
  } catch (const std::exception& e) {
    // A handler must not take the thread down with it.
    logging::Info(fmt::format("http: handler failed: {}", e.what()));
  } catch (...) {
    logging::Info("http: handler failed");
  }
  return false;
}

void Worker::handBack(Conn& c, Scratch& s, std::string_view rest) {
  // Nobody else touches the connection meanwhile: it has no read or write outstanding, and a shutdown counts
  // it active.
  if (c.pending == nullptr) c.pending = s.pool.Take();
  Pending& p = *c.pending;
  p.out.append(s.out);
  s.out.clear();
  if (c.closeAfter) {
    p.in.clear();
    p.body.reset();
  } else if (const std::less_equal<const char*> le;
             le(p.in.data(), rest.data()) && le(rest.data(), p.in.data() + p.in.size())) {
    p.in.erase(0, static_cast<std::size_t>(rest.data() - p.in.data()));  // the requests came from there
  } else {
    p.in.assign(rest);
  }
  p.scanned = 0;
  throw LeftInCall{&c};
}

void Worker::afterCall(Conn& c) {
  s_->date = s_->dates.Now();  // for the requests that came after the call's
  if (flushPending(c)) resume(c);
}

void Worker::releaseHeld(Conn& c, bool close) {
  Pending& p = *c.pending;
  const std::string_view field = connectionField(c, close || p.heldClose, p.heldKeepAlive10);
  // Dated when it goes, not when it was made: the body may have taken its time.
  if (const std::size_t at = p.heldMarks.date; at != std::string::npos) {
    p.held.replace(at, p.held.find("\r\n", at) - at, s_->date);
  }
  std::string& out = s_->out;
  out.append(p.held, 0, p.heldMarks.connection);
  out.append(field);
  out.append(p.held, p.heldMarks.connection);
  p.held.clear();
  p.body.reset();
}

std::string_view Worker::connectionField(Conn& c, bool close, bool keepAlive10) {
  if (close || draining()) {
    c.closeAfter = true;
    return "Connection: close\r\n";
  }
  return keepAlive10 ? "Connection: keep-alive\r\n" : "";
}

void Worker::refuse(Conn& c, int status) {
  Response& response = s_->response;
  Access::Reset(response);
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.WriteHeader(status);
  char text[64];
  char* end = std::to_chars(text, text + 4, status).ptr;
  *end++ = ' ';
  const std::string_view reason = statusText(status);
  end = std::copy(reason.begin(), reason.end(), end);
  response.Write(std::string_view(text, static_cast<std::size_t>(end - text)));
  c.closeAfter = true;
  c.clientDone = false;
  appendAnswer(s_->out, response, /*http10=*/false, /*head=*/false, "Connection: close\r\n", s_->date);
}

bool Worker::flush(Conn& c) {
  std::string& out = s_->out;
  if (out.empty()) {
    if (c.closeAfter) startClosing(c);
    return true;
  }
  const ssize_t n = sendSome(c, out.data(), out.size(), c.closeAfter);
  if (n < 0) {
    out.clear();
    destroy(c);
    return false;
  }
  if (static_cast<std::size_t>(n) < out.size()) {
    Pending& p = buffers(c);
    p.out.assign(out, static_cast<std::size_t>(n));
    p.outSent = 0;
    out.clear();
    waitWritable(c);
    return false;
  }
  out.clear();
  if (c.closeAfter) startClosing(c);
  return true;
}

bool Worker::flushPending(Conn& c) {
  Pending& p = *c.pending;
  const ssize_t n = sendSome(c, p.out.data() + p.outSent, p.out.size() - p.outSent, c.closeAfter);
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

ssize_t Worker::sendSome(Conn& c, const char* data, std::size_t size, bool last) {
  for (;;) {
    const ssize_t n = ::send(c.socket.native_handle(), data, size, MSG_NOSIGNAL | (last ? MSG_MORE : 0));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void Worker::startClosing(Conn& c) {
  if (c.state == ConnState::kClosing) return;
  c.state = ConnState::kClosing;
  releaseBuffers(c);
  // The last answer was written held back (see flush), so that its last segment carries the FIN: one packet
  // fewer for each side. The half-close sends both now, before anything below can reset the connection.
  ::shutdown(c.socket.native_handle(), SHUT_WR);
  // A client that asked for the close and sends nothing more gets it with the close of the socket instead;
  // see idleOrWait. What it sent after its request, in a later write, would make that close a reset, which
  // throws away whatever of the answer the kernel has not sent yet.
  if (c.clientDone && hasUnreadBytes(c)) c.clientDone = false;
  if (!c.clientDone) beginLinger(c);
}

void Worker::beginLinger(Conn& c) {
  c.since = Clock::now();
  c.unlink();
  closing_.push_back(c);
  if (closing_.size() == 1) armLinger();
}

void Worker::armLinger() {
  lingerTimer_.expires_at(closing_.front().since + kMaxLinger);
  lingerTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const Clock::time_point now = Clock::now();
    while (!closing_.empty() && now - closing_.front().since >= kMaxLinger) {
      Conn& c = closing_.front();
      c.unlink();
      conns_.push_back(c);
      closeWaiting(c);
    }
    if (!closing_.empty()) armLinger();
  });
}

}  // namespace quarn::httpserver
