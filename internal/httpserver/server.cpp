// The listener and the shutdown: the accept loop, the workers it hands connections to, and the stop.
#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/httpserver/address.h"
#include "internal/httpserver/crew.h"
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

class Server::Impl {
 public:
  Impl(std::string address, httpserver::Handler& handler)
      : address_(std::move(address)), handler_(handler), acceptor_(acceptCtx_), retry_(acceptCtx_) {
    listening_.failed = [this](Worker& w, const boost::system::error_code& ec) {
      asio::post(acceptCtx_, [this, &w, ec] { acceptFailed(w, ec); });
    };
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
    errors::Result<> result;
    try {
      result = serve();
    } catch (const std::exception& e) {
      // Asio and the thread library throw when the process runs out of descriptors, memory or threads.
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      endAccepting(/*takeBacklog=*/false);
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
      if (crew_ == nullptr) {
        std::vector<std::shared_ptr<Worker>> workers(usableCPUs());
        for (auto& w : workers) w = std::make_shared<Worker>(handler_, draining_);
        crew_ = std::make_unique<Crew>(workers);
        workers_ = std::move(workers);
      }
      boost::system::error_code ec;
      port_ = acceptor_.local_endpoint(ec).port();
      if (auto handed = handOutListener(); !handed) {
        port_ = 0;
        return errors::Wrap(fmt::format("listening on {}", address_), handed.error());
      }
      serving_ = true;
    }
    acceptError_.clear();
    acceptCtx_.restart();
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
    // Accepted connections inherit it. Answers go out in one write each; Nagle's algorithm would only hold
    // the next one back.
    if (!ec) acceptor_.set_option(tcp::no_delay(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return std::unexpected(errors::Error(ec.message()));
    }
    return {};
  }

  // Gives every worker a copy of the listening socket to accept from. The server's own io_context lets go of
  // the socket, which would otherwise wake this thread for every connection.
  errors::Result<> handOutListener() {
    // The copies share the socket's non-blocking mode, which the workers' accepts need.
    boost::system::error_code ec;
    acceptor_.non_blocking(true, ec);
    const tcp protocol = acceptor_.local_endpoint(ec).protocol();
    std::vector<int> copies;
    while (copies.size() + 1 < workers_.size()) {
      const int fd = ::fcntl(acceptor_.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        const int err = errno;
        for (const int c : copies) ::close(c);
        acceptor_.close(ec);
        return std::unexpected(errors::Error(std::system_category().message(err)));
      }
      copies.push_back(fd);
    }
    copies.push_back(acceptor_.release(ec));
    // Added, as the copies of an earlier Serve that failed may not all be closed yet.
    listening_.open += copies.size();
    listening_.accepted = false;
    accepting_.emplace(acceptCtx_.get_executor());
    for (std::size_t i = 0; i < copies.size(); ++i) workers_[i]->Listen(copies[i], protocol, listening_);
    return {};
  }

  // On the serving thread: a worker's accept failed. A temporary failure pauses the worker, and every other
  // that fails meanwhile, for one pause, logged once; any other ends accepting for all.
  void acceptFailed(Worker& w, const boost::system::error_code& ec) {
    if (!accepting_) return;
    if (!isTemporaryAcceptError(ec)) {
      acceptError_ = ec;
      return endAccepting(/*takeBacklog=*/false);
    }
    paused_.push_back(&w);
    if (paused_.size() > 1) return;
    if (listening_.accepted.exchange(false)) pause_ = std::chrono::milliseconds(0);
    pause_ = pause_.count() == 0 ? kFirstAcceptRetry : std::min(pause_ * 2, kMaxAcceptRetry);
    logging::Info(fmt::format("http: Accept error: {}; retrying in {}", ec.message(), formatPause(pause_)));
    retry_.expires_after(pause_);
    retry_.async_wait([this](const boost::system::error_code& waitError) {
      if (waitError) return;
      for (Worker* p : paused_) p->ResumeAccepting();
      paused_.clear();
    });
  }

  // On the serving thread: the workers close their copies of the listening socket, and Serve returns.
  void endAccepting(bool takeBacklog) {
    if (!accepting_) return;
    for (auto& w : workers_) w->StopListening(takeBacklog);
    retry_.cancel();
    paused_.clear();
    accepting_.reset();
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
    asio::post(acceptCtx_, [this] { endAccepting(/*takeBacklog=*/true); });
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
  // On the io_context's own executor type, as the workers' sockets are: a type-erased one makes the
  // sanitizers check its dynamic type when first used, which fails when the process is out of descriptors,
  // exactly when this timer is first set.
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type> retry_;
  std::chrono::milliseconds pause_{0};
  boost::system::error_code acceptError_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::unique_ptr<Crew> crew_;
  Listening listening_;
  // Keeps the serving thread in its io_context while the workers accept.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accepting_;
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
