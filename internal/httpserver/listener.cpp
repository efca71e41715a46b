// Accepting on the worker's copy of the listening socket: a few connections a turn, the kernel's queue of
// waiting workers, and the accept errors that pause it.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/httpserver/worker.h"

namespace quarn::httpserver {
namespace {

// New connections taken in one turn of the worker: a few only, so that the other workers take their share of
// a burst, and the connections already on this one are not kept waiting behind it.
constexpr int kAcceptBatch = 4;

// EPOLLEXCLUSIVE: the kernel wakes one waiting worker for a new connection instead of every one, all but one
// of them to find nothing to accept. Such a registration cannot be modified, only removed and made again.
constexpr std::uint32_t kExclusiveEvents = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
constexpr std::uint32_t kSharedEvents = EPOLLIN | EPOLLET;

}  // namespace

Worker::ListenerWatch::ListenerWatch(Worker& w)
    : Loop::Watcher(
          [](Loop::Watcher& self, std::uint32_t events) { static_cast<ListenerWatch&>(self).OnEvents(events); }),
      Loop::Turn([](Loop::Turn& self) { static_cast<ListenerWatch&>(self).worker.acceptSome(); }),
      worker(w) {}

void Worker::ListenerWatch::OnEvents(std::uint32_t) {
  Worker& w = worker;
  if (w.listenFd_ >= 0 && !w.acceptPaused_) w.acceptSome();
}

void Worker::Listen(int fd, Listening& shared) {
  loop_->Post([this, fd, &shared] {
    acceptPaused_ = false;
    listening_ = &shared;
    listenFd_ = fd;
    tookSinceWait_ = false;
    int err = loop_->Add(fd, kExclusiveEvents, listener_);
    if (err == EINVAL) {
      // A kernel without EPOLLEXCLUSIVE.
      exclusive_ = false;
      err = loop_->Add(fd, kSharedEvents, listener_);
    }
    if (err != 0) {
      ::close(fd);
      listenFd_ = -1;
      shared.open.fetch_sub(1);
      return shared.failed(*this, err);
    }
    acceptSome();
  });
}

void Worker::ResumeAccepting() {
  loop_->Post([this] {
    if (!acceptPaused_ || listenFd_ < 0) return;
    acceptPaused_ = false;
    if (tookSinceWait_) return requeue();
    acceptSome();
  });
}

void Worker::StopListening(bool takeBacklog) {
  loop_->Post([this, takeBacklog] {
    if (listenFd_ < 0) return;
    acceptPaused_ = false;
    if (listening_->open.fetch_sub(1) == 1 && takeBacklog) {
      // Connections that the kernel has completed already were accepted as far as their clients can tell;
      // they are taken over like the others rather than reset with the listener.
      for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          adopt(fd);
        } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
          break;
        }
      }
    }
    closeListener();
  });
}

void Worker::closeListener() {
  // Removed before the close: the other workers' copies keep the socket open, and with it a registration
  // that the close alone would not end.
  loop_->Remove(listenFd_);
  ::close(listenFd_);
  listenFd_ = -1;
  listener_.Turn::unlink();
  loop_->Forget(listener_);
}

void Worker::acceptSome() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
      if (tookSinceWait_ && listening_->open.load(std::memory_order_relaxed) > 1) requeue();
      return;
    }
    // A connection that its client reset before it was accepted is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    acceptPaused_ = true;
    return listening_->failed(*this, errno);
  }
  loop_->Defer(listener_);
}

// Moves this worker to the back of the kernel's queue of those waiting for a new connection, which wakes the
// first one in it that waits. Without it, the worker first in the queue takes every connection that arrives
// while it waits, as connections opened one after another by a client pool do. Registering again reports a
// connection that came in between.
void Worker::requeue() {
  loop_->Remove(listenFd_);
  loop_->Forget(listener_);
  if (const int err = loop_->Add(listenFd_, exclusive_ ? kExclusiveEvents : kSharedEvents, listener_); err != 0) {
    // A wait would never end (the kernel is out of memory, or the user out of epoll watches): the failure is
    // the listener's, as a failed accept is. Until it is made again, tookSinceWait_ says so.
    acceptPaused_ = true;
    return listening_->failed(*this, err);
  }
  tookSinceWait_ = false;
}

void Worker::adopt(int fd) { Adopt(fd); }

}  // namespace quarn::httpserver
