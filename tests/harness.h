#pragma once

// Support for the fault and bad-input tests: the service binary run as a child process with its own migration
// directory and descriptor limit, a PostgreSQL cluster of a test's own that it may stop and start, and plain
// loopback sockets.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::harness {

using namespace std::chrono_literals;

// Why a test cannot run here, or empty when it can: the service reads its migrations from an absolute
// directory, which each run replaces through a private mount namespace, and that needs root.
std::string ServiceSkipReason();

// A port of 127.0.0.1 that was free a moment ago.
std::string FreePort();

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  void Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// The service binary, started at construction with exactly the given environment variables (plus the
// sanitizers' options of this process, unless env sets them) and migrationDir mounted at the path it reads. Killed, if
// still running, at destruction.
class Service {
 public:
  Service(std::vector<std::pair<std::string, std::string>> env, const std::string& migrationDir);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit status, -N when killed by signal N, or nullopt when it is still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 60s);
  void Signal(int sig) const;
  // The messages logged so far, each without its date and time.
  std::vector<std::string> Messages() const;
  std::string Stderr() const;
  // Waits until a message starting with prefix is logged; false when the process ends or timeout passes.
  bool WaitForMessage(std::string_view prefix, std::chrono::milliseconds timeout = 60s);
  // The descriptors the process has open now.
  int OpenDescriptors() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string logPath_;
};

// A PostgreSQL cluster of the test's own, so that stopping it disturbs no other test. Superuser "postgres",
// trust authentication, on a free loopback port. Removed at destruction.
class Cluster {
 public:
  // Creates and starts the cluster; nullptr (after a test failure) when that fails.
  static std::unique_ptr<Cluster> Create();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // mode is "fast" (sessions are ended) or "immediate" (the server dies as in a crash).
  bool Stop(const std::string& mode);
  bool Start();
  std::string URL() const;
  // QueryRow on the cluster's superuser database.
  std::string Query(const std::string& sql) const;

 private:
  Cluster() = default;
  bool run(const std::string& command) const;
  std::string dir_, pgbin_, port_;
  bool running_ = false;
};

// A blocking loopback client socket.
class Conn {
 public:
  // Connects to 127.0.0.1:port; an invalid Conn when that fails within timeout.
  static Conn Dial(const std::string& port, std::chrono::milliseconds timeout = 10s);
  Conn() = default;
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)) {}
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();
  bool Valid() const { return fd_ >= 0; }
  bool Send(std::string_view bytes) const;
  // Sends what the socket takes at once, without waiting; returns how many bytes that was.
  std::size_t SendWithoutWaiting(std::string_view bytes) const;
  // Reads one answer whose header block ends with an empty line and whose body has its "Content-Length";
  // head: the answer has no body. Returns the whole answer, or nullopt when it does not arrive in time.
  std::optional<std::string> ReadAnswer(std::chrono::milliseconds timeout = 10s, bool head = false);
  // True when the server closes the connection within timeout (anything it sends first is thrown away).
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);

 private:
  int fd_ = -1;
  std::string buffered_;
};

// Runs sql (simple protocol) on a connection of its own to url and returns the first row's columns joined by
// "|", "" when there is no row, or "<error: ...>" on failure.
std::string QueryRow(const std::string& url, const std::string& sql);

// The service's environment for a listener on 127.0.0.1:port and the database at url.
std::vector<std::pair<std::string, std::string>> ServiceEnv(const std::string& url, const std::string& port);

// The lines, each followed by a newline: a service's log for a failure message.
std::string Joined(const std::vector<std::string>& lines);

// "HTTP/1.1 200" and the like: the status code of an answer, or 0.
int StatusOf(std::string_view answer);
// The body of an answer: what follows the empty line.
std::string_view BodyOf(std::string_view answer);

}  // namespace quarn::harness
