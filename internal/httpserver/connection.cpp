// A connection's buffers, reads and writes, its state (new, active, idle, closing), its close, and the stop.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/httpserver/worker.h"

namespace quarn::httpserver {

Worker::Worker(std::unique_ptr<Loop> loop, Handler& handler, std::shared_ptr<const std::atomic<bool>> draining)
    : loop_(std::move(loop)),
      handler_(handler),
      draining_(std::move(draining)),
      lingerTimer_([this] { onLingerTimer(); }) {}

errors::Result<std::shared_ptr<Worker>> Worker::Make(Handler& handler,
                                                     std::shared_ptr<const std::atomic<bool>> draining) {
  auto loop = Loop::Make();
  if (!loop) return std::unexpected(std::move(loop).error());
  return std::shared_ptr<Worker>(new Worker(std::move(*loop), handler, std::move(draining)));
}

void Worker::CloseParking() noexcept {
  parkingClosed.store(true, std::memory_order_relaxed);
  CancelParked(parked);
}

Worker::~Worker() {
  // Only once no thread runs it: the calls parked on it end first, as they use their connections.
  CloseParking();
  // Nothing runs any more, so every connection can go.
  for (ConnList* list : {&conns_, &closing_}) {
    while (!list->empty()) delete &list->front();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

Loop::End Worker::Run(Scratch& scratch, std::uint64_t turn) {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) runningClock_.store(clock, std::memory_order_relaxed);
  s_ = &scratch;
  runTurn_ = turn;
  s_->date = s_->dates.Now();
  return loop_->Run(turn);
}

Clock::duration Worker::RunningCPUTime() const {
  const clockid_t clock = runningClock_.load(std::memory_order_relaxed);
  timespec t{};
  // The monitor's own CPU clock would mislead; so would a thread that has ended.
  if (clock == CLOCK_THREAD_CPUTIME_ID || ::clock_gettime(clock, &t) != 0) return {};
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

Conn::Conn(int descriptor, Worker& w)
    : Loop::Watcher([](Loop::Watcher& self, std::uint32_t events) { static_cast<Conn&>(self).OnEvents(events); }),
      Loop::Turn([](Loop::Turn& self) { static_cast<Conn&>(self).OnTurn(); }),
      worker(&w),
      since(Clock::now()),
      fd(descriptor) {}

Conn::~Conn() { ::close(fd); }

void Conn::OnEvents(std::uint32_t events) {
  // Only what the edges say is kept while the thread in a call owns the connection.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readable = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) writable = true;
  if (inCall) return;
  Worker& w = *worker;
  if (awaitsOutput && writable) {
    awaitsOutput = false;
    return w.onWritable(*this, *w.s_);
  }
  if (awaitsInput && readable) {
    awaitsInput = false;
    w.onReadable(*this, *w.s_);
  }
}

void Conn::OnTurn() { worker->onReadable(*this, *worker->s_); }

void Worker::Adopt(int fd) {
  Conn* c = new Conn(fd, *this);
  if (loop_->Add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, *c) != 0) {
    delete c;
    return;
  }
  conns_.push_back(*c);
  readLater(*c);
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
          destroy(c, *s_);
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
          destroy(c, *s_);
        }
        break;
      case ConnState::kClosing:  // on closing_ instead
        break;
    }
  }
  // A connection that lingers keeps doing so, for its last answer's sake, until its client closes or its
  // time is up; the shutdown waits for it as for an active one.
  return active + std::distance(closing_.begin(), closing_.end());
}

void Worker::waitReadable(Conn& c) {
  if (c.readable) return readLater(c);
  c.awaitsInput = true;
}

void Worker::waitWritable(Conn& c) {
  if (c.writable) {
    // An edge came after the write that found the socket full; the next write may well go.
    c.awaitsOutput = true;
    return loop_->Defer(c);
  }
  c.awaitsOutput = true;
}

bool Worker::hasUnreadBytes(const Conn& c) {
  int n = 0;
  return ::ioctl(c.fd, FIONREAD, &n) == 0 && n > 0;
}

void Worker::destroy(Conn& c, Scratch& s) {
  releaseBuffers(c, s);
  loop_->Forget(c);
  delete &c;  // which takes it off its lists and closes its socket, ending its registration
}

void Worker::releaseBuffers(Conn& c, Scratch& s) {
  if (c.ex.pending != nullptr) s.pool.Give(std::move(c.ex.pending));
}

void Worker::onReadable(Conn& c, Scratch& s) {
  if (c.awaitsOutput) return onWritable(c, s);
  if (c.state == ConnState::kClosing) return linger(c, s);
  // One buffer's worth is this connection's share of the worker for this turn, and a quarter of one for a
  // client that pipelines flat out, so that a turn of it stays short beside the others' requests; what else
  // it sent waits in the socket until the other connections have had theirs.
  std::size_t share = c.pipelining ? kReadSize / 4 : kReadSize;
  // The start of a request that the last read left goes in front of this read, in the read buffer, when it
  // is short: the two are parsed together there, and the connection's buffer, which keeps only a little
  // room once it is back in the pool, need not grow by a read's worth to join them.
  std::size_t kept = 0;
  if (Pending* p = c.ex.pending.get(); p != nullptr && !p->in.empty() && p->in.size() <= kReadSize / 2) {
    kept = p->in.size();
    p->in.copy(s.readBuffer.get(), kept);
    share = std::min(share, kReadSize - kept);
  }
  const ssize_t got = receive(c, s.readBuffer.get() + kept, share);
  // End of input or a broken connection: whatever was unfinished can never be answered.
  if (got == kBroken || got == 0) return destroy(c, s);
  if (got == kWouldBlock) return waitReadable(c);
  c.state = ConnState::kActive;
  if (kept > 0) c.ex.pending->in.clear();
  const Outcome outcome = take(c, s, s.readBuffer.get(), kept + static_cast<std::size_t>(got));
  if (outcome == Outcome::kTakenOver) return;
  // A full share may have left more in the socket.
  if (got == static_cast<ssize_t>(share)) c.ex.clientDone = false;
  finish(c, s, outcome);
}

void Worker::onWritable(Conn& c, Scratch& s) {
  c.awaitsOutput = false;
  if (flushPending(c, s)) resume(c, s);
}

Worker::Outcome Worker::take(Conn& c, Scratch& s, const char* data, std::size_t size) {
  if (c.ex.pending != nullptr && !c.ex.pending->in.empty()) {
    std::string& in = c.ex.pending->in;
    char* const buffer = s.readBuffer.get();
    // The start of a request kept from the last read goes in front of this read, in the read buffer, when both
    // fit there; appended to the kept start instead, the read would make that buffer grow past the capacity
    // that the pool keeps, an allocation for every request that straddles two reads, as a pipelining client's
    // requests keep doing.
    if (data == buffer && in.size() + size <= kReadSize) {
      std::memmove(buffer + in.size(), buffer, size);
      std::memcpy(buffer, in.data(), in.size());
      const std::size_t whole = in.size() + size;
      in.clear();
      return process(c, s, std::string_view(buffer, whole), /*inPending=*/false);
    }
    in.append(data, size);
    return process(c, s, in, /*inPending=*/true);
  }
  return process(c, s, std::string_view(data, size), /*inPending=*/false);
}

void Worker::linger(Conn& c, Scratch& s) {
  const ssize_t got = receive(c, s.readBuffer.get(), kReadSize);
  if (got == kBroken || got == 0) return destroy(c, s);
  if (got == kWouldBlock) return waitReadable(c);
  c.lingered += static_cast<std::uint32_t>(got);
  if (c.lingered > kMaxLingerBytes) return destroy(c, s);
  readLater(c);
}

ssize_t Worker::receive(Conn& c, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(c.fd, data, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.readable = false;
      return kWouldBlock;
    }
    return kBroken;
  }
}

void Worker::resume(Conn& c, Scratch& s) {
  if (c.ex.pending != nullptr && !c.ex.pending->in.empty() && !c.ex.closeAfter) {
    const Outcome outcome = process(c, s, c.ex.pending->in, /*inPending=*/true);
    if (outcome == Outcome::kTakenOver) return;
    return finish(c, s, outcome);
  }
  idleOrWait(c, s);
}

void Worker::idleOrWait(Conn& c, Scratch& s) {
  if (c.state == ConnState::kActive && (c.ex.pending == nullptr || c.ex.pending->Empty())) {
    releaseBuffers(c, s);
    c.state = ConnState::kIdle;
    // As in Drain: a request that has reached the socket meanwhile is answered; a close with it unread would
    // be a reset, which also throws away what of the last answer the kernel has not sent yet.
    if (draining() && !hasUnreadBytes(c)) return destroy(c, s);
  }
  if (c.state == ConnState::kClosing) {
    // The client asked for the close and sent nothing after its request, so nothing unread can make the
    // kernel reset the connection: it closes at once.
    if (c.ex.clientDone) return destroy(c, s);
    // After a closing answer the client reads it before it closes, so there is seldom anything to read yet.
    return waitReadable(c);
  }
  readLater(c);
}

Worker::Outcome Worker::process(Conn& c, Scratch& s, std::string_view data, bool inPending) {
  peerText(c, s);
  Exchange ex(c.ex, s, data, inPending, *draining_);
  // Read while this thread owns the loop. Once a call has been taken over, this thread touches nothing of the
  // worker's any more but this connection, which nobody else touches meanwhile: the new owner leaves it alone
  // while inCall is set, and a shutdown counts it active. The thread goes on with the requests it has read,
  // calling the handler for them as a thread of this connection alone, sends their answers, and hands the
  // connection back to the loop once these bytes are used up.
  const std::uint64_t turn = runTurn_;
  bool owner = true;
  c.pipelining = false;
  for (;;) {
    switch (ex.Next()) {
      case Exchange::Step::kLimit: {
        std::optional<std::size_t> limit;
        if (!stoppedAfterCall(owner) && askLimit(c, s, limit)) {
          ex.Limit(limit);
        } else {
          ex.Answer(/*returned=*/false);
        }
        break;
      }
      case Exchange::Step::kCall:
        if (!owner) {
          // Not once the server has stopped: it waits for no thread, and whoever made it may have destroyed
          // the handler since. Only a call begun before the stop may still run.
          if (loop_->Stopped()) {
            ex.Keep();
            s.out.clear();
            return handBack(c, turn);
          }
          ex.Answer(invoke(c, s));
          break;
        } else {
          const CallResult called = call(c, s);
          ex.Answer(called.returned);
          owner = !called.takenOver;
        }
        break;
      case Exchange::Step::kFlush: {
        if (!owner) {
          if (!loop_->Stopped() && sendAfterCall(c, s)) break;
          s.out.clear();
          ex.Keep();
          return handBack(c, turn);
        }
        c.pipelining = true;
        const Outcome sent = sendEarly(c, s);
        if (sent == Outcome::kBroken) return sent;
        if (sent == Outcome::kBlocked) {
          ex.Keep();
          return sent;
        }
        break;
      }
      case Exchange::Step::kWait:
        ex.Keep();
        if (!owner) {
          // Once the server has stopped, the connection is closed without an answer.
          if (!loop_->Stopped()) sendAfterCall(c, s);
          s.out.clear();
          return handBack(c, turn);
        }
        return Outcome::kAnswered;
    }
  }
}

Worker::Outcome Worker::handBack(Conn& c, std::uint64_t turn) {
  loop_->Post([&c] { c.worker->afterCall(c); });
  awaitNewOwner(turn);
  return Outcome::kTakenOver;
}

Worker::Outcome Worker::sendEarly(Conn& c, Scratch& s) {
  std::string& out = s.out;
  const ssize_t n = sendSome(c, out.data(), out.size());
  if (n < 0) {
    out.clear();
    return Outcome::kBroken;
  }
  if (static_cast<std::size_t>(n) < out.size()) {
    Pending& p = c.ex.Buffers(s.pool);
    p.out.assign(out, static_cast<std::size_t>(n));
    p.outSent = 0;
    out.clear();
    return Outcome::kBlocked;
  }
  out.clear();
  return Outcome::kAnswered;
}

void Worker::finish(Conn& c, Scratch& s, Outcome outcome) {
  if (outcome == Outcome::kBroken) return destroy(c, s);
  if (outcome == Outcome::kBlocked) return waitWritable(c);
  if (!flush(c, s)) return;
  idleOrWait(c, s);
}

bool Worker::sendAfterCall(Conn& c, Scratch& s) {
  std::string& out = s.out;
  std::size_t sent = 0;
  while (sent < out.size()) {
    // Not sendSome: the connection's flags are the loop's.
    const ssize_t n = ::send(c.fd, out.data() + sent, out.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT | (c.ex.closeAfter ? MSG_MORE : 0));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Full, or broken, which the next read finds out.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = out.size();
      break;
    }
  }
  const bool whole = sent == out.size();
  if (!whole) c.ex.Buffers(s.pool).out.append(out, sent);
  out.clear();
  return whole;
}

void Worker::afterCall(Conn& c) {
  Scratch& s = *s_;
  c.inCall = false;
  s.date = s.dates.Now();  // for the requests that came after the call's
  if (c.ex.pending != nullptr && !c.ex.pending->out.empty()) {
    if (!flushPending(c, s)) return;
  } else if (c.ex.closeAfter) {
    startClosing(c, s);
  }
  resume(c, s);
}

bool Worker::flush(Conn& c, Scratch& s) {
  std::string& out = s.out;
  if (out.empty()) {
    if (c.ex.closeAfter) startClosing(c, s);
    return true;
  }
  const ssize_t n = sendSome(c, out.data(), out.size(), c.ex.closeAfter);
  if (n < 0) {
    out.clear();
    destroy(c, s);
    return false;
  }
  if (static_cast<std::size_t>(n) < out.size()) {
    Pending& p = c.ex.Buffers(s.pool);
    p.out.assign(out, static_cast<std::size_t>(n));
    p.outSent = 0;
    out.clear();
    waitWritable(c);
    return false;
  }
  out.clear();
  if (c.ex.closeAfter) startClosing(c, s);
  return true;
}

bool Worker::flushPending(Conn& c, Scratch& s) {
  Pending& p = *c.ex.pending;
  const ssize_t n = sendSome(c, p.out.data() + p.outSent, p.out.size() - p.outSent, c.ex.closeAfter);
  if (n < 0) {
    destroy(c, s);
    return false;
  }
  p.outSent += static_cast<std::size_t>(n);
  if (p.outSent < p.out.size()) {
    waitWritable(c);
    return false;
  }
  p.out.clear();
  p.outSent = 0;
  if (c.ex.closeAfter) startClosing(c, s);
  return true;
}

ssize_t Worker::sendSome(Conn& c, const char* data, std::size_t size, bool last) {
  if (size == 0) return 0;
  for (;;) {
    const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL | (last ? MSG_MORE : 0));
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < size) c.writable = false;
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.writable = false;
      return 0;
    }
    return -1;
  }
}

void Worker::startClosing(Conn& c, Scratch& s) {
  if (c.state == ConnState::kClosing) return;
  c.state = ConnState::kClosing;
  releaseBuffers(c, s);
  // The last answer was written held back (see flush), so that its last segment carries the FIN: one packet
  // fewer for each side. The half-close sends both now, before anything below can reset the connection.
  ::shutdown(c.fd, SHUT_WR);
  // A client that asked for the close and sends nothing more gets it with the close of the socket instead;
  // see idleOrWait. What it sent after its request, in a later write, would make that close a reset, which
  // throws away whatever of the answer the kernel has not sent yet.
  if (c.ex.clientDone && hasUnreadBytes(c)) c.ex.clientDone = false;
  if (!c.ex.clientDone) beginLinger(c);
}

void Worker::beginLinger(Conn& c) {
  c.since = Clock::now();
  c.ConnHook::unlink();
  const bool first = closing_.empty();
  closing_.push_back(c);
  if (first) armLinger();
}

void Worker::armLinger() { loop_->Arm(lingerTimer_, closing_.front().since + kMaxLinger); }

void Worker::onLingerTimer() {
  const Clock::time_point now = Clock::now();
  while (!closing_.empty() && now - closing_.front().since >= kMaxLinger) destroy(closing_.front(), *s_);
  if (!closing_.empty()) armLinger();
}

}  // namespace quarn::httpserver
