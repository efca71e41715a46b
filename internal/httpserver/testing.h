#pragma once

// Test support only: a client over a plain socket that sees the server's exact bytes, and a server run on a
// thread of its own.

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver::testing {

using namespace std::chrono_literals;

// One answer as it arrived.
struct Answer {
  std::string raw;      // every byte, status line to the end of the body
  std::string version;  // of the status line: "HTTP/1.1" or "HTTP/1.0"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, as sent
  std::string body;

  // The value of the first field with this name (letter case ignored), or nullopt.
  std::optional<std::string> Field(std::string_view name) const;
  int Count(std::string_view name) const;
  // raw with the value of "Date" replaced by "<date>"; fails the current test unless that value is an
  // IMF-fixdate within a few seconds of now.
  std::string WithoutDate() const;
};

class Client {
 public:
  // Connects to host:port; fails the current test and returns nullopt when it cannot.
  static std::optional<Client> Dial(std::uint16_t port, const std::string& host = "127.0.0.1");
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)) {}
  Client& operator=(Client&&) = delete;
  ~Client();

  // Writes all of bytes; false when the connection is broken.
  bool Send(std::string_view bytes);
  // Reads one answer; for a HEAD request pass head, as its answer has a length but no body. Returns nullopt
  // when the connection ends or timeout passes before the answer is whole.
  std::optional<Answer> Read(bool head = false, std::chrono::milliseconds timeout = 5s);
  // Sends request and reads the answer.
  std::optional<Answer> RoundTrip(std::string_view request, bool head = false);
  // True when the server ends the connection (end of stream or reset) within timeout without sending more;
  // bytes that came instead are appended to unexpected.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s, std::string* unexpected = nullptr);
  // True when nothing at all arrives within the time given and the connection stays open.
  bool StaysSilent(std::chrono::milliseconds timeout);
  // Closes the sending direction only.
  void CloseWrite();
  int Fd() const { return fd_; }

 private:
  explicit Client(int fd) : fd_(fd) {}
  // Reads more into buffered_; 1 with data, 0 at end of stream or reset, -1 on timeout.
  int fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffered_;
};

// A server on a thread of its own, listening on address (by default a free port of 127.0.0.1).
class RunningServer {
 public:
  explicit RunningServer(Handler& handler, std::string address = "127.0.0.1:0");
  // Shuts down with a deadline that has passed already and waits for Serve to return.
  ~RunningServer();

  Server& Get() { return server_; }
  // The port, once listening; 0 when Serve returned without listening (its result is then in Result).
  std::uint16_t Port() const { return port_; }
  // Serve's result, waiting up to timeout for it; nullopt while it is still serving.
  std::optional<errors::Result<>> Result(std::chrono::milliseconds timeout = 5s);

 private:
  Server server_;
  std::promise<errors::Result<>> promise_;
  std::shared_future<errors::Result<>> result_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Runs the calling thread, and the threads it starts from now on, on one CPU, so that a server started
// meanwhile has a single worker; restores the former set when it goes.
class OneCPU {
 public:
  OneCPU();
  ~OneCPU();
  OneCPU(const OneCPU&) = delete;
  OneCPU& operator=(const OneCPU&) = delete;

 private:
  cpu_set_t saved_;
};

// A request line and the usual Host field, ready to send: RequestText("GET", "/health").
std::string RequestText(std::string_view method, std::string_view target, std::string_view extra = "");

}  // namespace quarn::httpserver::testing
