// The listener and the shutdown: the accept loop, the workers it hands connections to, and the stop.
#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/httpserver/address.h"
#include "internal/httpserver/calls.h"
#include "internal/httpserver/worker.h"
#include "internal/logging/log.h"

namespace quarn::httpserver {

const errors::Error& ServerClosed() {
  static const errors::Error err("server closed");
  return err;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error err("shutdown deadline passed with connections still active");
  return err;
}

namespace {

constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptRetry = std::chrono::milliseconds(1000);
constexpr auto kFirstDrainPoll = std::chrono::milliseconds(1);
constexpr auto kMaxDrainPoll = std::chrono::milliseconds(500);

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

bool isTemporaryAcceptError(int err) {
  switch (err) {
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

class Server::Impl {
 public:
  Impl(std::string address, httpserver::Handler& handler)
      : address_(std::move(address)), handler_(handler), retry_([this] { retryAccepting(); }) {
    listening_.failed = [this](Worker& w, int err) { loop_->Post([this, &w, err] { acceptFailed(w, err); }); };
  }

  ~Impl() {
    stopAccepting();
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return inServe_ == 0; });
    }
    // Threads still inside handler calls keep the workers they need.
    crew_.reset();
    workers_.clear();
  }

  errors::Result<> Serve() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return std::unexpected(ServerClosed());
      if (inServe_ > 0) return std::unexpected(errors::Error("serve: already serving"));
      ++inServe_;
    }
    errors::Result<> result = serve();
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
      if (loop_ == nullptr) {
        auto made = Loop::Make();
        if (!made) return errors::Wrap(fmt::format("serving {}", address_), std::move(made).error());
        loop_ = std::move(*made);
      }
      if (auto listened = listen(*target); !listened) {
        return errors::Wrap(fmt::format("listening on {}", address_), listened.error());
      }
      if (crew_ == nullptr) {
        std::vector<std::shared_ptr<Worker>> workers;
        for (std::size_t i = 0; i < usableCPUs(); ++i) {
          auto w = Worker::Make(handler_, draining_);
          if (!w) return closeListenerWith(std::move(w).error());
          workers.push_back(std::move(*w));
        }
        auto crew = Crew::Start(workers);
        if (!crew) return closeListenerWith(std::move(crew).error());
        crew_ = std::move(*crew);
        workers_ = std::move(workers);
      }
      sockaddr_storage bound{};
      socklen_t size = sizeof bound;
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &size);
      port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                               : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
      if (auto handed = handOutListener(); !handed) {
        port_ = 0;
        return errors::Wrap(fmt::format("listening on {}", address_), handed.error());
      }
      serving_ = true;
    }
    acceptError_ = 0;
    loop_->Restart();
    loop_->Run(loop_->CurrentTurn());
    if (acceptError_ != 0) {
      return std::unexpected(errors::Error(fmt::format("accepting connection: {}", std::strerror(acceptError_))));
    }
    return std::unexpected(ServerClosed());
  }

  std::unexpected<errors::Error> closeListenerWith(errors::Error err) {
    ::close(listenFd_);
    listenFd_ = -1;
    return std::unexpected(errors::Error(fmt::format("serving {}", address_), std::move(err)));
  }

  errors::Result<> listen(const ListenTarget& target) {
    const auto failed = [this](int err) -> errors::Result<> {
      if (listenFd_ >= 0) ::close(listenFd_);
      listenFd_ = -1;
      return std::unexpected(errors::Error(std::strerror(err)));
    };
    sockaddr_storage address{};
    socklen_t size = 0;
    if (!target.everyAddress) {
      address = target.address;
      size = target.addressSize;
      listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    } else {
      // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone where IPv6 is missing.
      const int off = 0;
      listenFd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (listenFd_ >= 0 && ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
      }
      if (listenFd_ >= 0) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_any;
        in6.sin6_port = htons(target.port);
        size = sizeof in6;
      } else {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_ANY);
        in.sin_port = htons(target.port);
        size = sizeof in;
      }
    }
    if (listenFd_ < 0) return failed(errno);
    const int on = 1;
    if (::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed(errno);
    // Accepted connections inherit it. Answers go out in one write each; Nagle's algorithm would only hold
    // the next one back.
    if (::setsockopt(listenFd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return failed(errno);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), size) != 0) return failed(errno);
    if (::listen(listenFd_, SOMAXCONN) != 0) return failed(errno);
    return {};
  }

  // Gives every worker a copy of the listening socket to accept from; the copies share its non-blocking mode,
  // which the workers' accepts need.
  errors::Result<> handOutListener() {
    std::vector<int> copies;
    while (copies.size() + 1 < workers_.size()) {
      const int fd = ::fcntl(listenFd_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        const int err = errno;
        for (const int c : copies) ::close(c);
        ::close(listenFd_);
        listenFd_ = -1;
        return std::unexpected(errors::Error(std::strerror(err)));
      }
      copies.push_back(fd);
    }
    copies.push_back(std::exchange(listenFd_, -1));
    // Added, as the copies of an earlier Serve that failed may not all be closed yet.
    listening_.open += copies.size();
    listening_.accepted = false;
    accepting_ = true;
    for (std::size_t i = 0; i < copies.size(); ++i) workers_[i]->Listen(copies[i], listening_);
    return {};
  }

  // On the serving thread: a worker's accept failed. A temporary failure pauses the worker, and every other
  // that fails meanwhile, for one pause, logged once; any other ends accepting for all.
  void acceptFailed(Worker& w, int err) {
    if (!accepting_) return;
    if (!isTemporaryAcceptError(err)) {
      acceptError_ = err;
      return endAccepting(/*takeBacklog=*/false);
    }
    paused_.push_back(&w);
    if (paused_.size() > 1) return;
    if (listening_.accepted.exchange(false)) pause_ = std::chrono::milliseconds(0);
    pause_ = pause_.count() == 0 ? kFirstAcceptRetry : std::min(pause_ * 2, kMaxAcceptRetry);
    logging::Info(fmt::format("http: Accept error: {}; retrying in {}", std::strerror(err), formatPause(pause_)));
    loop_->Arm(retry_, Clock::now() + pause_);
  }

  void retryAccepting() {
    for (Worker* p : paused_) p->ResumeAccepting();
    paused_.clear();
  }

  // On the serving thread: the workers close their copies of the listening socket, and Serve returns.
  void endAccepting(bool takeBacklog) {
    if (!accepting_) return;
    for (auto& w : workers_) w->StopListening(takeBacklog);
    loop_->Cancel(retry_);
    paused_.clear();
    accepting_ = false;
    loop_->Stop();
  }

  // Marks the server stopping and closes the listener, waiting until the accept loop has ended, so that no
  // connection can arrive after the idle ones have been closed.
  void stopAccepting() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    *draining_ = true;
    if (!serving_) return;
    // Each worker closes its copy before it drains (both are posted to it in this order), and the last one
    // takes over the connections that the kernel has completed.
    loop_->Post([this] { endAccepting(/*takeBacklog=*/true); });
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
      w->GetLoop().Post([worker = w.get(), tally] {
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
  // The serving thread's: the accept errors and the pause after them.
  std::unique_ptr<Loop> loop_;
  int listenFd_ = -1;  // until handed out to the workers
  Loop::Timer retry_;
  std::chrono::milliseconds pause_{0};
  int acceptError_ = 0;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::unique_ptr<Crew> crew_;
  Listening listening_;
  bool accepting_ = false;       // the workers accept; the serving thread runs its loop
  std::vector<Worker*> paused_;  // workers whose accept failed, waiting for retry_
  std::atomic<std::uint16_t> port_{0};
  const std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool serving_ = false;
  int inServe_ = 0;
};

Server::Server(std::string address, Handler& handler) : impl_(std::make_unique<Impl>(std::move(address), handler)) {}

Server::~Server() = default;

errors::Result<> Server::Serve() { return impl_->Serve(); }

errors::Result<> Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->Shutdown(deadline); }

std::uint16_t Server::Port() const { return impl_->Port(); }

}  // namespace quarn::httpserver
