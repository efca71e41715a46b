// End-to-end tests of the service binary: the real executable, a real PostgreSQL, real sockets. Each run gets
// its own migration directory at the absolute path the service reads, through a private mount namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pgtest/pgtest.h"

namespace {

namespace pgtest = quarn::pgtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous, because the sanitizer builds start slowly; a passing run waits far less.
constexpr auto kWait = 60s;
// Given to every run unless a test sets the variable itself; it must never show up in any output.
constexpr std::string_view kSecret = "jwt-secret-7f3a9c-never-printed";
constexpr const char* kMigrationDir = "/internal/migration";

constexpr std::string_view kHealthBody = R"({"status":"ok"})";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A socket address on the loopback interface of the given family.
sockaddr_storage loopback(int family, int port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    sin6->sin6_addr = in6addr_loopback;
  }
  return ss;
}

// A listening loopback socket on a port the kernel picked, and that port.
std::pair<Fd, std::string> listenOnLoopback(int family) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss = loopback(family, 0);
  socklen_t len = sizeof ss;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return {Fd(), "0"};
  }
  const int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return {std::move(fd), std::to_string(port)};
}

// A port that was free a moment ago.
std::string freePort(int family = AF_INET) { return listenOnLoopback(family).second; }

// Connects to the loopback address, retrying while nothing listens yet; an invalid Fd when the time is up.
Fd connectTo(int family, const std::string& port, Clock::duration limit = kWait) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss = loopback(family, std::stoi(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), sizeof ss) == 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  return Fd();
}

bool sendAll(const Fd& fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what arrives before the deadline: the bytes, and whether the peer ended the connection.
struct Received {
  std::string data;
  bool closed = false;
};
Received receiveUntil(const Fd& fd, Clock::time_point deadline, size_t enough) {
  Received r;
  while (r.data.size() < enough) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
  return r;
}

struct Response {
  int status = 0;
  std::string head;  // the status line and the header fields, each line ending in CRLF
  std::string body;
};

// Reads one answer with a Content-Length body; nullopt when none arrives whole in time.
std::optional<Response> readResponse(const Fd& fd, Clock::duration limit = kWait) {
  const auto deadline = Clock::now() + limit;
  std::string data;
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    Received r = receiveUntil(fd, deadline, 1);
    data += r.data;
    if (r.data.empty()) return std::nullopt;
  }
  static const std::regex statusLine(R"(^HTTP/1\.1 (\d{3}) )");
  static const std::regex contentLength(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+)\r\n)");
  const std::string head = data.substr(0, headerEnd + 2);
  std::smatch m, cl;
  if (!std::regex_search(head, m, statusLine) || !std::regex_search(head, cl, contentLength)) return std::nullopt;
  const size_t length = std::stoul(cl[1]);
  std::string body = data.substr(headerEnd + 4);
  if (body.size() < length) body += receiveUntil(fd, deadline, length - body.size()).data;
  if (body.size() != length) return std::nullopt;
  return Response{std::stoi(m[1]), head, body};
}

// True when the server ends the connection before the deadline.
bool closedByPeer(const Fd& fd, Clock::duration limit = kWait) {
  return receiveUntil(fd, Clock::now() + limit, std::string::npos).closed;
}

// A migration directory entry: a file with content, or (when set) a symbolic link to linkTo, or a FIFO.
struct File {
  std::string name, content;
  std::string linkTo = "";
  bool fifo = false;
};
using Env = std::vector<std::pair<std::string, std::string>>;

// One run of the service binary with exactly the given environment (plus the sanitizer settings of the test
// command) and the given migration files, its output collected as it arrives. stopSignalsBlocked: it inherits
// SIGINT and SIGTERM blocked, as some supervisors start their children. binary: the service's own, or the
// benchmark-only program built from the same entry point.
// Runs the service as another user, on a few CPUs, under a bound on that user's threads (which the kernel does
// not apply to root).
struct Confinement {
  uid_t uid;
  gid_t gid;
  rlim_t threads;
  int cpus;
};

class Service {
 public:
  Service(const Env& env, const std::vector<File>& migrations, bool stopSignalsBlocked = false,
          std::string binary = QUARN_BINARY, std::optional<Confinement> confinement = std::nullopt) {
    char tmpl[] = "/tmp/quarn-e2e.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    const std::string migrationDir = dir_ + "/migration", resolvConf = dir_ + "/resolv.conf";
    std::filesystem::create_directory(migrationDir);
    for (const File& f : migrations) {
      const std::string path = migrationDir + "/" + f.name;
      if (!f.linkTo.empty()) {
        std::filesystem::create_symlink(f.linkTo, path);
      } else if (f.fifo) {
        if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
      } else {
        std::ofstream(path, std::ios::binary) << f.content;
      }
    }
    if (confinement) {
      // Readable by the user it runs as.
      std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (confinement) {
      cpu_set_t all;
      ::sched_getaffinity(0, sizeof all, &all);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < confinement->cpus; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &cpus);
          ++taken;
        }
      }
    }
    // Any name lookup the service makes may only ever reach loopback, where nothing answers.
    std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

    std::vector<std::string> envText;
    bool secretGiven = false;
    for (const auto& [name, value] : env) {
      envText.push_back(name + "=" + value);
      secretGiven = secretGiven || name == "QUARN_JWT_SECRET";
    }
    if (!secretGiven) envText.push_back("QUARN_JWT_SECRET=" + std::string(kSecret));
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) envText.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: the test process has other threads.
      // Says what failed and its errno in digits (strerror is not safe here), then ends the child.
      auto fail = [](const char* what) {
        char text[160];
        size_t len = 0;
        for (const char* c = what; *c != '\0' && len < 120; ++c) text[len++] = *c;
        char digits[12];
        int n = 0;
        for (int e = errno; n == 0 || e > 0; e /= 10) digits[n++] = static_cast<char>('0' + e % 10);
        for (const char* c = " (errno "; *c != '\0'; ++c) text[len++] = *c;
        while (n > 0) text[len++] = digits[--n];
        text[len++] = ')';
        text[len++] = '\n';
        [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text, len);
        ::_exit(127);
      };
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Whatever the test runner inherited, the service starts with the default signal effects.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGINT, &dfl, nullptr);
      ::sigaction(SIGTERM, &dfl, nullptr);
      sigset_t mask;
      sigemptyset(&mask);
      if (stopSignalsBlocked) {
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGTERM);
      }
      ::sigprocmask(SIG_SETMASK, &mask, nullptr);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::unshare(CLONE_NEWNS) != 0)
        fail("unshare(CLONE_NEWNS) failed; the end-to-end tests need a private mount namespace");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making mounts private failed");
      if (::mount(migrationDir.c_str(), kMigrationDir, nullptr, MS_BIND, nullptr) != 0) {
        fail("bind-mounting the migration directory failed");
      }
      if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        fail("bind-mounting resolv.conf failed");
      }
      if (confinement) {
        const rlimit threads{confinement->threads, confinement->threads};
        if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) fail("sched_setaffinity failed");
        if (::setrlimit(RLIMIT_NPROC, &threads) != 0) fail("setrlimit(RLIMIT_NPROC) failed");
        if (::setgroups(0, nullptr) != 0 || ::setgid(confinement->gid) != 0 || ::setuid(confinement->uid) != 0) {
          fail("changing the user failed");
        }
      }
      ::execve(argv[0], argv, envp.data());
      fail("execve of the service binary failed");
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      ::close(out[0]);
      ::close(err[0]);
      return;
    }
    reader_ = std::thread([this, outFd = Fd(out[0]), errFd = Fd(err[0])] { collect(outFd, errFd); });
  }

  ~Service() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
    EXPECT_EQ(stdout_.find(kSecret), std::string::npos) << "the JWT secret reached standard output";
    EXPECT_EQ(stderr_.find(kSecret), std::string::npos) << "the JWT secret reached standard error";
    EXPECT_EQ(stdout_, "") << "the service writes nothing to standard output";
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The first log message that starts with prefix, once it is there; nullopt when the output ends or the time
  // is up first.
  std::optional<std::string> WaitForMessage(std::string_view prefix, Clock::duration limit = kWait) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_until(lock, Clock::now() + limit, [&] {
      for (const std::string& m : messagesLocked()) {
        if (m.starts_with(prefix)) {
          found = m;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // The wait status once the process has ended; nullopt while it still runs after limit.
  std::optional<int> Wait(Clock::duration limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0 && !status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (r < 0 || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  // The log messages without their time stamps, once the process has ended and its output is complete. A line
  // that is not in the log format fails the test.
  std::vector<std::string> Messages() {
    EXPECT_TRUE(Wait().has_value()) << "the service did not end";
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return eof_; });
    return messagesLocked(/*checkFormat=*/true);
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  void collect(const Fd& out, const Fd& err) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::vector<std::string> messagesLocked(bool checkFormat = false) const {
    static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> messages;
    size_t start = 0, end;
    while ((end = stderr_.find('\n', start)) != std::string::npos) {
      const std::string text = stderr_.substr(start, end - start);
      start = end + 1;
      std::smatch m;
      if (std::regex_match(text, m, line)) {
        messages.push_back(m[1]);
      } else {
        if (checkFormat) ADD_FAILURE() << "not a log line: " << text;
        messages.push_back("<unformatted> " + text);
      }
    }
    return messages;
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_, stderr_;
  bool eof_ = false;
};

std::string describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return fmt::format("exit status {}", WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return fmt::format("killed by signal {}", WTERMSIG(*status));
  return fmt::format("wait status {}", *status);
}
std::string exitedWith(int code) { return fmt::format("exit status {}", code); }
std::string killedBy(int sig) { return fmt::format("killed by signal {}", sig); }

bool contains(const std::vector<std::string>& messages, std::string_view prefix) {
  for (const std::string& m : messages) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& messages) {
  std::string s;
  for (const std::string& m : messages) s += "\n  " + m;
  return s;
}

const std::vector<File> kTwoMigrations = {
    {"001_create_notes.sql",
     "-- +goose Up\nCREATE TABLE notes (id bigint PRIMARY KEY);\n-- +goose Down\nDROP TABLE notes;\n"},
    {"002_seed.sql", "-- +goose Up\nINSERT INTO notes VALUES (1);\n"},
};

Env serviceEnv(const pgtest::TestDatabase& db, const std::string& host, const std::string& port) {
  return {{"QUARN_SERVER_HOST", host}, {"QUARN_SERVER_PORT", port}, {"QUARN_DATABASE_URL", db.URL()}};
}

std::optional<Response> get(const Fd& fd, std::string_view path) {
  if (!sendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: quarn.test\r\n\r\n", path))) return std::nullopt;
  return readResponse(fd);
}

class QuarnBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: each run gets its own " << kMigrationDir
                   << " through a private mount namespace and a bind mount";
    }
    std::error_code ec;
    std::filesystem::create_directories(kMigrationDir, ec);
    ASSERT_FALSE(ec) << "creating " << kMigrationDir << ": " << ec.message();
  }
};

// Also when the two signals come blocked in the signal mask that the service inherits: capturing them
// unblocks them.
TEST_F(QuarnBinary, StartsInOrderServesAndStopsOnEitherSignal) {
  struct Case {
    int sig;
    bool inheritedBlocked;
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
    const int sig = c.sig;
    SCOPED_TRACE(fmt::format("{}{}", strsignal(sig), c.inheritedBlocked ? ", inherited blocked" : ""));
    QUARN_FRESH_DATABASE(db);
    const std::string port = freePort();
    Service svc(serviceEnv(*db, "127.0.0.1", port), kTwoMigrations, c.inheritedBlocked);
    ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
    const Fd conn = connectTo(AF_INET, port);
    ASSERT_TRUE(conn.valid());
    const auto health = get(conn, "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, kHealthBody);

    svc.Signal(sig);
    EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
    const std::vector<std::string> expected = {
        "Database connection opened successfully",
        "Found 2 migration(s), running up...",
        "Applied migration 001: create",
        "Applied migration 002: seed",
        "Migrations completed successfully",
        "Handler routes registered",
        "Starting server on 127.0.0.1:" + port,
        "Shutting down gracefully...",
        "Server stopped",
    };
    EXPECT_EQ(svc.Messages(), expected);
    // The migrations went to the configured database.
    EXPECT_EQ(db->Query("SELECT string_agg(version, ',' ORDER BY version) FROM schema_migrations"), "001,002");
    EXPECT_EQ(db->Query("SELECT count(*) FROM notes"), "1");
  }
}

TEST_F(QuarnBinary, ARestartOverAppliedMigrationsAppliesNothingAndServes) {
  QUARN_FRESH_DATABASE(db);
  const std::string port = freePort();
  {
    Service first(serviceEnv(*db, "127.0.0.1", port), kTwoMigrations);
    ASSERT_TRUE(first.WaitForMessage("Starting server on")) << first.Stderr();
    first.Signal(SIGTERM);
    ASSERT_EQ(describe(first.Wait()), exitedWith(0));
  }
  Service second(serviceEnv(*db, "127.0.0.1", port), kTwoMigrations);
  ASSERT_TRUE(second.WaitForMessage("Starting server on")) << second.Stderr();
  const Fd conn = connectTo(AF_INET, port);
  ASSERT_TRUE(conn.valid());
  const auto health = get(conn, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  second.Signal(SIGTERM);
  EXPECT_EQ(describe(second.Wait()), exitedWith(0));
  // Messages() also fails on anything that is not a log line, such as a server notice printed raw.
  const std::vector<std::string> expected = {
      "Database connection opened successfully",
      "Found 2 migration(s), running up...",
      "Migration 001 already applied, skipping",
      "Migration 002 already applied, skipping",
      "Migrations completed successfully",
      "Handler routes registered",
      "Starting server on 127.0.0.1:" + port,
      "Shutting down gracefully...",
      "Server stopped",
  };
  EXPECT_EQ(second.Messages(), expected);
  EXPECT_EQ(db->Query("SELECT count(*) FROM notes"), "1");
}

// The stop drains: a request whose body is still arriving when the signal comes is answered in full, and the
// signals that follow during the stop neither end the process nor start a second stop.
TEST_F(QuarnBinary, ARequestInFlightAtTheSignalCompletesAndFurtherSignalsChangeNothing) {
  QUARN_FRESH_DATABASE(db);
  const std::string port = freePort();
  Service svc(serviceEnv(*db, "127.0.0.1", port), {});
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  const Fd conn = connectTo(AF_INET, port);
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(sendAll(conn, "POST /health HTTP/1.1\r\nHost: quarn.test\r\nContent-Length: 10\r\n\r\nhello"));
  std::this_thread::sleep_for(200ms);  // let the server take in the headers and the first half

  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitForMessage("Shutting down gracefully..."));
  svc.Signal(SIGTERM);
  svc.Signal(SIGINT);
  EXPECT_EQ(describe(svc.Wait(500ms)), "still running") << "a later signal ended the stop";

  ASSERT_TRUE(sendAll(conn, "world"));
  const auto answer = readResponse(conn);
  ASSERT_TRUE(answer) << "the request in flight was cut off";
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kHealthBody);

  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  ASSERT_GE(messages.size(), 2u);
  const std::vector<std::string> tail(messages.end() - 2, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Shutting down gracefully...", "Server stopped"})) << joined(messages);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Shutting down gracefully..."), 1);
}

TEST_F(QuarnBinary, AnIdleKeepAliveConnectionDoesNotHoldUpTheStop) {
  QUARN_FRESH_DATABASE(db);
  const std::string port = freePort();
  Service svc(serviceEnv(*db, "127.0.0.1", port), {});
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  const Fd conn = connectTo(AF_INET, port);
  ASSERT_TRUE(conn.valid());
  const auto health = get(conn, "/health");
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200);

  svc.Signal(SIGTERM);
  EXPECT_TRUE(closedByPeer(conn)) << "the idle connection was not closed";
  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  EXPECT_FALSE(contains(messages, "HTTP server shutdown failed")) << joined(messages);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Server stopped");
}

// Takes the whole drain limit. Headers that stop halfway keep the connection active for good.
TEST_F(QuarnBinary, AConnectionActivePastTheDrainLimitIsReportedAndTheStopGoesOn) {
  QUARN_FRESH_DATABASE(db);
  const std::string port = freePort();
  Service svc(serviceEnv(*db, "127.0.0.1", port), {});
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  const Fd conn = connectTo(AF_INET, port);
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(sendAll(conn, "GET /health HTTP/1.1\r\nHost: quarn.test\r\n"));
  std::this_thread::sleep_for(200ms);

  const auto signalled = Clock::now();
  svc.Signal(SIGTERM);
  const auto failed = svc.WaitForMessage("HTTP server shutdown failed: ", 30s);
  const auto waited = Clock::now() - signalled;
  ASSERT_TRUE(failed) << svc.Stderr();
  EXPECT_GT(failed->size(), std::string_view("HTTP server shutdown failed: ").size()) << "no error text";
  EXPECT_GE(waited, 7500ms) << "the stop gave up before the drain limit";
  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 3], "Shutting down gracefully...");
  EXPECT_EQ(messages[messages.size() - 2], *failed);
  EXPECT_EQ(messages.back(), "Server stopped");
  EXPECT_TRUE(closedByPeer(conn, 5s)) << "the connection outlived the process";
}

// The benchmark-only program is this entry point with a handler whose "/wait" holds every call until "/open"
// is requested, and whose "/waiting" tells how many are held. Connects kHeld connections, each with a call
// held, once the program serves.
constexpr int kHeld = 20;

// True once a connection to port is refused, within kWait.
bool refusedSoon(const std::string& port) {
  for (const auto deadline = Clock::now() + kWait; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss = loopback(AF_INET, std::stoi(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), sizeof ss) != 0 && errno == ECONNREFUSED) return true;
  }
  return false;
}
std::vector<Fd> holdCalls(const std::string& port) {
  std::vector<Fd> held;
  for (int i = 0; i < kHeld; ++i) {
    Fd fd = connectTo(AF_INET, port);
    if (!fd.valid() || !sendAll(fd, "GET /wait HTTP/1.1\r\nHost: quarn.test\r\n\r\n")) {
      ADD_FAILURE() << "cannot send a request to hold";
      return {};
    }
    held.push_back(std::move(fd));
  }
  const Fd poll = connectTo(AF_INET, port);
  for (const auto deadline = Clock::now() + kWait; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    const auto waiting = get(poll, "/waiting");
    if (!waiting) break;
    if (waiting->body == std::to_string(kHeld)) return held;
  }
  ADD_FAILURE() << "the calls were not all held at once";
  return {};
}

// Threads refused by the system: the service runs as an unprivileged user under a low bound on its threads,
// and more calls block at once than it can have threads. A worker whose call finds no thread waits for that
// call, which the log says once, and once more when threads can be had again; every call is answered, and a
// stop still ends the process.
TEST_F(QuarnBinary, CallsThatFindNoThreadWaitForTheirOwnAndTheStopStillWorks) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "needs the user nobody";
  QUARN_FRESH_DATABASE(db);
  const std::string port = freePort();
  // Two workers: the service starts with fewer than half of these threads, sanitizer threads included.
  Service svc(serviceEnv(*db, "127.0.0.1", port), {}, /*stopSignalsBlocked=*/false, QUARN_BLOCKING_BINARY,
              Confinement{nobody->pw_uid, nobody->pw_gid, /*threads=*/24, /*cpus=*/2});
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  constexpr int kCalls = 60;
  std::vector<Fd> calls;
  for (int i = 0; i < kCalls; ++i) {
    Fd fd = connectTo(AF_INET, port);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(sendAll(fd, "GET /sleep/300 HTTP/1.1\r\nHost: quarn.test\r\n\r\n"));
    calls.push_back(std::move(fd));
  }
  for (const Fd& fd : calls) {
    const auto slept = readResponse(fd);
    ASSERT_TRUE(slept) << svc.Stderr();
    EXPECT_EQ(slept->body, "slept");
  }
  const auto health = get(connectTo(AF_INET, port), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  svc.Signal(SIGTERM);
  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Server stopped");
  // Each episode: one line when it begins, one when it ends, in turn.
  const std::string refused =
      "http: no thread to take over a blocked worker: creating a thread: Resource temporarily unavailable; its "
      "connections wait for its call";
  const std::string again = "http: threads can be had again; blocked workers are handed over again";
  int episodes = 0;
  bool open = false;
  for (const std::string& m : messages) {
    if (m == refused) {
      EXPECT_FALSE(open) << "a second line for one episode:\n" << joined(messages);
      open = true;
      ++episodes;
    } else if (m == again) {
      EXPECT_TRUE(open) << joined(messages);
      open = false;
    } else {
      EXPECT_EQ(m.find("http: "), std::string::npos) << m;
    }
  }
  EXPECT_GE(episodes, 1) << joined(messages);
  EXPECT_FALSE(open) << "the last episode never ended:\n" << joined(messages);
}

TEST_F(QuarnBinary, HandlerCallsLetGoDuringTheStopAreAnsweredAndClosed) {
  QUARN_FRESH_DATABASE(db);
  const std::string port = freePort();
  Service svc(serviceEnv(*db, "127.0.0.1", port), {}, /*stopSignalsBlocked=*/false, QUARN_BLOCKING_BINARY);
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  const std::vector<Fd> held = holdCalls(port);
  ASSERT_EQ(held.size(), static_cast<size_t>(kHeld));
  // A request begun before the signal is active, and finished after it lets the held calls go.
  const Fd opener = connectTo(AF_INET, port);
  ASSERT_TRUE(sendAll(opener, "GET /open HTTP/1.1\r\nHost: quarn.test\r\n"));
  std::this_thread::sleep_for(200ms);

  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitForMessage("Shutting down gracefully..."));
  // The listener closes once the shutdown has begun, which the log line only announces.
  ASSERT_TRUE(refusedSoon(port)) << "the listener stayed open";
  ASSERT_TRUE(sendAll(opener, "\r\n"));
  const auto opened = readResponse(opener);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body, "open");
  for (const Fd& fd : held) {
    const auto answer = readResponse(fd);
    ASSERT_TRUE(answer) << "a held call's answer was lost";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "opened");
    EXPECT_NE(answer->head.find("\r\nConnection: close\r\n"), std::string::npos) << answer->head;
    EXPECT_TRUE(closedByPeer(fd));
  }
  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  EXPECT_FALSE(contains(messages, "HTTP server shutdown failed")) << joined(messages);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Server stopped");
}

// Takes the whole drain limit. The held calls never return; the process ends all the same.
TEST_F(QuarnBinary, HandlerCallsHeldPastTheDrainLimitAreReportedAndTheProcessStillExits) {
  QUARN_FRESH_DATABASE(db);
  const std::string port = freePort();
  Service svc(serviceEnv(*db, "127.0.0.1", port), {}, /*stopSignalsBlocked=*/false, QUARN_BLOCKING_BINARY);
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  const std::vector<Fd> held = holdCalls(port);
  ASSERT_EQ(held.size(), static_cast<size_t>(kHeld));

  svc.Signal(SIGTERM);
  const auto failed = svc.WaitForMessage("HTTP server shutdown failed: ", 30s);
  ASSERT_TRUE(failed) << svc.Stderr();
  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 3], "Shutting down gracefully...");
  EXPECT_EQ(messages[messages.size() - 2], *failed);
  EXPECT_EQ(messages.back(), "Server stopped");
  // Nothing after it: no object was destroyed under the calls still running, so nothing failed there.
  EXPECT_TRUE(svc.Stderr().ends_with("Server stopped\n")) << svc.Stderr();
  for (const Fd& fd : held) EXPECT_TRUE(closedByPeer(fd, 5s)) << "a connection outlived the process";
}

// Host and port are joined as they stand; whatever is wrong with them shows up at the listen.
TEST_F(QuarnBinary, HostAndPortAreUsedVerbatim) {
  struct Case {
    const char* name;
    int family;  // of the listener a good address gives
    std::string host, port;
    bool serves;
  };
  auto [busy, busyPort] = listenOnLoopback(AF_INET);
  const Case cases[] = {
      {"port that names no port", AF_INET, "127.0.0.1", "abc", false},
      {"host with a leading blank", AF_INET, " 127.0.0.1", freePort(), false},
      {"IPv6 host without brackets", AF_INET6, "::1", freePort(AF_INET6), false},
      {"port already in use", AF_INET, "127.0.0.1", busyPort, false},
      {"IPv6 host in brackets", AF_INET6, "[::1]", freePort(AF_INET6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    Service svc(serviceEnv(*db, c.host, c.port), {});
    const std::string startLine = "Starting server on " + c.host + ":" + c.port;
    ASSERT_TRUE(svc.WaitForMessage(startLine)) << svc.Stderr();
    if (c.serves) {
      const Fd conn = connectTo(c.family, c.port);
      ASSERT_TRUE(conn.valid());
      const auto health = get(conn, "/health");
      ASSERT_TRUE(health);
      EXPECT_EQ(health->status, 200);
      svc.Signal(SIGTERM);
      EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
      const std::vector<std::string> messages = svc.Messages();
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), "Server stopped");
    } else {
      EXPECT_EQ(describe(svc.Wait()), exitedWith(1));
      const std::vector<std::string> messages = svc.Messages();
      ASSERT_GE(messages.size(), 2u);
      EXPECT_EQ(messages[messages.size() - 2], startLine);
      EXPECT_TRUE(messages.back().starts_with("HTTP server failed: ")) << joined(messages);
    }
  }
}

// A signal that comes while the serving task is still looking up its listen address stops the service at once
// with status 0: neither the stop nor the exit status waits for the resolver.
TEST_F(QuarnBinary, ASignalDuringTheListenAddressLookupStillStopsCleanly) {
  // The service's resolv.conf names 127.0.0.1; a resolver there that never answers holds the lookup for its
  // whole timeout.
  const Fd resolver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(resolver.get(), reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) {
    GTEST_SKIP() << "127.0.0.1:53 is in use on this machine, and the silent resolver needs it";
  }
  QUARN_FRESH_DATABASE(db);
  Service svc(serviceEnv(*db, "slow-lookup.example", freePort()), {});
  ASSERT_TRUE(svc.WaitForMessage("Starting server on slow-lookup.example:")) << svc.Stderr();
  svc.Signal(SIGTERM);
  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Shutting down gracefully...");
  EXPECT_EQ(messages.back(), "Server stopped") << joined(messages);
}

TEST_F(QuarnBinary, EmptyVariablesActAsUnset) {
  {
    // The defaults listen on 0.0.0.0:8080, which this test can only try when nothing else holds the port.
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8080);
    // As the service's listener does: connections of an earlier run still in TIME_WAIT do not hold the port.
    const int on = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      GTEST_SKIP() << "port 8080 is in use on this machine, and the default listen address needs it";
    }
  }
  QUARN_FRESH_DATABASE(db);
  Service svc({{"QUARN_SERVER_HOST", ""},
               {"QUARN_SERVER_PORT", ""},
               {"QUARN_DATABASE_URL", db->URL()},
               {"QUARN_JWT_SECRET", ""}},
              {});
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  const Fd conn = connectTo(AF_INET, "8080");
  ASSERT_TRUE(conn.valid());
  const auto health = get(conn, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  svc.Signal(SIGTERM);
  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  EXPECT_TRUE(contains(messages, "Starting server on 0.0.0.0:8080")) << joined(messages);
}

// A start-up failure is one fatal line, as the last one, and status 1; the server is never started.
TEST_F(QuarnBinary, StartupFailuresEndWithOneFatalLineBeforeAnyListener) {
  struct Case {
    const char* name;
    bool reachable;
    std::vector<File> migrations;
    std::string fatalPrefix;
  };
  const Case cases[] = {
      {"unreachable database", false, {}, "Opening database: pinging database: "},
      {"failing migration",
       true,
       {{"001_create_notes.sql", "-- +goose Up\nCREATE TABLE notes (id bigint);\n"},
        {"002_broken.sql", "-- +goose Up\nINSERT INTO no_such_table VALUES (1);\n"}},
       "Running migrations: executing migration 002: "},
      {"migration that commits its own transaction",
       true,
       {{"001_create_notes.sql", "-- +goose Up\nCREATE TABLE notes (id bigint);\nCOMMIT;\n"}},
       "Running migrations: executing migration 001: the SQL committed the migration's transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    const std::string port = freePort();
    // Nothing listens on a port that was just free.
    const std::string url =
        c.reachable ? db->URL() : fmt::format("postgres://quarn@127.0.0.1:{}/quarn?sslmode=disable", freePort());
    Service svc({{"QUARN_SERVER_HOST", "127.0.0.1"}, {"QUARN_SERVER_PORT", port}, {"QUARN_DATABASE_URL", url}},
                c.migrations);
    EXPECT_EQ(describe(svc.Wait()), exitedWith(1));
    const std::vector<std::string> messages = svc.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with(c.fatalPrefix)) << joined(messages);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.starts_with(c.fatalPrefix); }),
              1);
    EXPECT_FALSE(contains(messages, "Handler routes registered")) << joined(messages);
    EXPECT_FALSE(contains(messages, "Starting server on")) << joined(messages);
  }
}

// Before the server exists the signals keep their default effect: the process ends at once, by the signal,
// with no line of its own.
TEST_F(QuarnBinary, ASignalDuringALongMigrationEndsTheProcessAtOnce) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    QUARN_FRESH_DATABASE(db);
    Service svc(serviceEnv(*db, "127.0.0.1", freePort()), {{"001_slow.sql", "-- +goose Up\nSELECT pg_sleep(60);\n"}});
    ASSERT_TRUE(svc.WaitForMessage("Found 1 migration(s), running up...")) << svc.Stderr();
    svc.Signal(sig);
    EXPECT_EQ(describe(svc.Wait(10s)), killedBy(sig));
    EXPECT_EQ(svc.Messages(), (std::vector<std::string>{"Database connection opened successfully",
                                                        "Found 1 migration(s), running up..."}));
  }
}

std::string upOnly(std::string_view sql) { return fmt::format("-- +goose Up\n{}\n", sql); }

// Migrations that cannot be recorded truthfully, run as a deployment would run them: the start ends with one
// fatal line and status 1, nothing is recorded, and nothing is left holding the record table.
TEST_F(QuarnBinary, AMigrationThatCannotBeRecordedTruthfullyEndsTheStart) {
  struct Case {
    std::string name, setUpSQL;
    std::vector<File> migrations;
    std::string urlParams, fatalPrefix;
  };
  const std::string kExecuting = "Running migrations: executing migration 001: ";
  const Case cases[] = {
      {"COMMIT; BEGIN; and a read of the table", "",
       {{"001_a.sql", upOnly("CREATE TABLE a1 (); COMMIT; BEGIN; CREATE TABLE a2 (); SELECT count(*) FROM "
                             "schema_migrations;")}},
       "", kExecuting + "the SQL committed the migration's transaction"},
      {"ROLLBACK; BEGIN;", "",
       {{"001_a.sql", upOnly("CREATE TABLE a1 (); ROLLBACK; BEGIN; SELECT count(*) FROM schema_migrations;")}}, "",
       kExecuting + "the SQL rolled back the migration's transaction"},
      {"COMMIT AND CHAIN", "",
       {{"001_a.sql", upOnly("CREATE TABLE a1 (); COMMIT AND CHAIN; SELECT count(*) FROM schema_migrations;")}}, "",
       kExecuting + "the SQL committed the migration's transaction"},
      {"SET LOCAL of the marker", "",
       {{"001_a.sql", upOnly("CREATE TABLE a1 (); COMMIT; BEGIN; SET LOCAL quarn.migration_open = on; SELECT "
                             "count(*) FROM schema_migrations;")}},
       "", kExecuting},
      {"set_config of the marker", "",
       {{"001_a.sql", upOnly("CREATE TABLE a1 (); COMMIT; BEGIN; SELECT set_config('quarn.migration_open', 'on', "
                             "true); SELECT count(*) FROM schema_migrations;")}},
       "", kExecuting},
      {"PREPARE TRANSACTION; BEGIN;", "",
       {{"001_a.sql", upOnly("CREATE TABLE a1 (); PREPARE TRANSACTION 'quarn_e2e'; BEGIN; SELECT count(*) FROM "
                             "schema_migrations;")}},
       "", kExecuting + "the SQL prepared the migration's transaction"},
      {"COPY FROM STDIN", "", {{"001_a.sql", upOnly("CREATE TABLE a1 (x int); COPY a1 FROM STDIN;")}}, "",
       kExecuting + "copying to or from the client"},
      {"a rule that drops the record row",
       "CREATE TABLE schema_migrations (version VARCHAR(255) PRIMARY KEY, description VARCHAR(255), applied_at "
       "TIMESTAMP DEFAULT CURRENT_TIMESTAMP); CREATE RULE skip AS ON INSERT TO schema_migrations DO INSTEAD NOTHING",
       {{"001_a.sql", upOnly("CREATE TABLE a1 ();")}}, "", "Running migrations: recording migration 001: "},
      {"several record tables off the search path",
       "CREATE SCHEMA one; CREATE SCHEMA two; CREATE SCHEMA other; CREATE TABLE one.schema_migrations (version text, "
       "description text, applied_at timestamp); CREATE TABLE two.schema_migrations (LIKE one.schema_migrations)",
       {{"001_a.sql", upOnly("CREATE TABLE a1 ();")}}, "&options=-csearch_path%3Dother",
       "Running migrations: creating schema_migrations table: "},
      {"a FIFO", "", {{"001_a.sql", "", "", true}}, "",
       "Running migrations: finding migrations: reading migration file 001_a.sql: not a regular file"},
      {"a link to /dev/zero", "", {{"001_a.sql", "", "/dev/zero"}}, "",
       "Running migrations: finding migrations: reading migration file 001_a.sql: file too large"},
      {"a FIFO whose name holds a line feed", "", {{"001_a\nb.sql", "", "", true}}, "",
       "Running migrations: finding migrations: reading migration file 001_a\\nb.sql: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    if (!c.setUpSQL.empty()) db->Query(c.setUpSQL);
    Service svc({{"QUARN_SERVER_HOST", "127.0.0.1"},
                 {"QUARN_SERVER_PORT", freePort()},
                 {"QUARN_DATABASE_URL", db->URL() + c.urlParams}},
                c.migrations);
    EXPECT_EQ(describe(svc.Wait()), exitedWith(1));
    // Messages() also fails on a line that is not a log line.
    const std::vector<std::string> messages = svc.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with(c.fatalPrefix)) << joined(messages);
    EXPECT_FALSE(contains(messages, "Applied migration")) << joined(messages);
    EXPECT_EQ(db->Query("SELECT count(*) FROM pg_class WHERE relname = 'schema_migrations' AND "
                        "(xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %I.%I', "
                        "relnamespace::regnamespace, relname), false, true, '')))[1]::text::int > 0"),
              "0");
    EXPECT_EQ(db->Query("SELECT count(*) FROM pg_prepared_xacts WHERE database = current_database()"), "0");
    EXPECT_EQ(db->Query("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = "
                        "'schema_migrations' AND l.database = (SELECT oid FROM pg_database WHERE datname = "
                        "current_database())"),
              "0");
  }
}

// A deployment whose search path changes (a schema named like the role, the URL's options) keeps its record:
// the second start skips what the first applied, and serves.
TEST_F(QuarnBinary, ARestartWithAnotherSearchPathKeepsTheRecord) {
  struct Case {
    std::string name, firstSQL, urlParams;
  };
  const Case cases[] = {
      {"a schema named like the role", "DO $$ BEGIN EXECUTE format('CREATE SCHEMA %I', current_user); END $$;", ""},
      {"search_path in the URL's options", "CREATE SCHEMA other;", "&options=-csearch_path%3Dother"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QUARN_FRESH_DATABASE(db);
    const std::vector<File> migrations = {{"001_schema.sql", upOnly(c.firstSQL)},
                                          {"002_notes.sql", upOnly("CREATE TABLE public.notes (id int);")}};
    {
      Service first(serviceEnv(*db, "127.0.0.1", freePort()), migrations);
      ASSERT_TRUE(first.WaitForMessage("Starting server on")) << first.Stderr();
      first.Signal(SIGTERM);
      ASSERT_EQ(describe(first.Wait()), exitedWith(0));
    }
    Service second({{"QUARN_SERVER_HOST", "127.0.0.1"},
                    {"QUARN_SERVER_PORT", freePort()},
                    {"QUARN_DATABASE_URL", db->URL() + c.urlParams}},
                   migrations);
    ASSERT_TRUE(second.WaitForMessage("Starting server on")) << second.Stderr();
    second.Signal(SIGTERM);
    EXPECT_EQ(describe(second.Wait()), exitedWith(0));
    const std::vector<std::string> messages = second.Messages();
    EXPECT_TRUE(contains(messages, "Migration 001 already applied, skipping")) << joined(messages);
    EXPECT_TRUE(contains(messages, "Migration 002 already applied, skipping")) << joined(messages);
    EXPECT_EQ(db->Query("SELECT count(*) FROM pg_class WHERE relname = 'schema_migrations'"), "1");
  }
}

// A name's control bytes are escaped in the log: every line stays one line.
TEST_F(QuarnBinary, NamesWithControlBytesKeepOneLinePerEvent) {
  QUARN_FRESH_DATABASE(db);
  Service svc(serviceEnv(*db, "127.0.0.1", freePort()),
              {{"001_a\nb.sql", upOnly("CREATE TABLE a ();")}, {"002_c\rd\x01.sql", upOnly("CREATE TABLE c ();")}});
  ASSERT_TRUE(svc.WaitForMessage("Starting server on")) << svc.Stderr();
  svc.Signal(SIGTERM);
  EXPECT_EQ(describe(svc.Wait()), exitedWith(0));
  const std::vector<std::string> messages = svc.Messages();
  EXPECT_TRUE(contains(messages, "Applied migration 001: a\\nb")) << joined(messages);
  EXPECT_TRUE(contains(messages, "Applied migration 002: c\\rd\\x01")) << joined(messages);
  EXPECT_EQ(db->Query("SELECT string_agg(encode(convert_to(description, 'UTF8'), 'hex'), ',' ORDER BY version) FROM "
                      "schema_migrations"),
            "610a62,630d6401");
}

// Generated passwords, cut by libpq at its delimiters: no fragment of three characters or more reaches the output.
TEST_F(QuarnBinary, NoFragmentOfTheDatabasePasswordIsPrinted) {
  constexpr std::string_view kLetters = "BCDFGHJKMNPQVWZjqvwz";
  std::mt19937 random(1818);
  const auto pick = [&random](std::string_view from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  std::vector<std::pair<std::string, std::string>> urls;  // the URL, the password
  const std::string_view urlDelimiters = ":@/?,&=", keywordDelimiters = " \t\"'\\=";
  for (int n = 0; n < 12; ++n) {
    const bool url = n % 2 == 0;
    std::string pw;
    for (int p = 0; p < 3; ++p) {
      if (p > 0) pw.push_back(pick(url ? urlDelimiters : keywordDelimiters));
      for (int k = 0; k < 4; ++k) pw.push_back(pick(kLetters));
    }
    urls.emplace_back(url ? "postgres://quarn:" + pw + "@127.0.0.1:1/quarn"
                          : "host=127.0.0.1 port=1 user=quarn password=" + pw + " dbname=quarn",
                      pw);
  }
  // The examples of the issue.
  urls.emplace_back("postgres://u:Kq@Vwxz:Jhgf@127.0.0.1:1/db", "Kq@Vwxz:Jhgf");
  urls.emplace_back("postgres://u:Kqq@Vwxz,Jhgf@127.0.0.1:1/db", "Kqq@Vwxz,Jhgf");
  urls.emplace_back("postgres://u:Kqq@Vwz?Jhgf=@127.0.0.1:1/db", "Kqq@Vwz?Jhgf=");
  urls.emplace_back("host=127.0.0.1 port=1 password=Kqv Jhg\"fMn Bvc", "Kqv Jhg\"fMn Bvc");
  for (const auto& [url, pw] : urls) {
    SCOPED_TRACE(url);
    Service svc({{"QUARN_SERVER_HOST", "127.0.0.1"}, {"QUARN_SERVER_PORT", freePort()}, {"QUARN_DATABASE_URL", url}},
                {});
    EXPECT_EQ(describe(svc.Wait()), exitedWith(1));
    const std::string out = svc.Stderr();
    for (std::size_t from = 0; from + 3 <= pw.size(); ++from) {
      for (std::size_t len = 3; from + len <= pw.size(); ++len) {
        EXPECT_EQ(out.find(pw.substr(from, len)), std::string::npos) << pw.substr(from, len) << " in: " << out;
      }
    }
  }
}

}  // namespace
