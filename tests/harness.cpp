/*
 * Runs the service binary and private PostgreSQL clusters as child processes and talks to them
 * over loopback, so that tests can stop, signal or starve them. A Service writes its output to a
 * temporary log file; waiting for a message means reading that file again while polling the child,
 * and the exit status is kept once reaped. A Cluster is a data directory driven through pg_ctl,
 * which can be stopped and started again on the same port. A Conn keeps bytes that arrive beyond
 * one answer for the next read. Setup steps that fail mostly report a test failure and leave an
 * object or null behind, so callers check before going on.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarn::harness {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kMigrationDir = "/internal/migration";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

sockaddr_in loopback(int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// Clamped at zero because poll() takes a negative timeout as "wait forever". With zero, poll still
// reports data that has already arrived.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string ServiceSkipReason() {
  if (::geteuid() != 0) {
    return fmt::format("needs root: each run gets its own {} through a private mount namespace", kMigrationDir);
  }
  std::error_code ec;
  // A bind mount needs an existing target. The directory stays as it is on the host, since the
  // mount over it is made in the child's own namespace.
  std::filesystem::create_directories(kMigrationDir, ec);
  if (ec) return fmt::format("cannot create {}: {}", kMigrationDir, ec.message());
  return {};
}

// Binding port 0 makes the kernel pick a port, which getsockname then reads back. The socket is
// closed before the return, so the port is not reserved and another process may take it first. The
// result is "0" when either call fails.
std::string FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = loopback(0);
  socklen_t len = sizeof sin;
  std::string port = "0";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
    port = std::to_string(ntohs(sin.sin_port));
  }
  ::close(fd);
  return port;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/quarn-harness.XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = made == nullptr ? "/nonexistent" : made;
  // The database server's own user must be able to enter it when a cluster lives here.
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, std::string_view content) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << name;
}

// The child gets exactly env as its environment, plus the sanitizer options below, and sees
// migrationDir mounted at kMigrationDir. Services with different migrations can therefore run side
// by side.
Service::Service(std::vector<std::pair<std::string, std::string>> env, const std::string& migrationDir) {
  char tmpl[] = "/tmp/quarn-service-log.XXXXXX";
  const int logFd = ::mkstemp(tmpl);
  logPath_ = tmpl;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const bool given = std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (const char* v = std::getenv(name); v != nullptr && !given) env.emplace_back(name, v);
  }
  // Everything the child needs is made before fork: after it, only system calls.
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of entries, so entries must be complete before this loop:
  // growing it later could move the strings and leave the pointers dangling.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string binary = QUARN_BINARY;
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The message goes to the log, where Stderr() shows it, and the child ends with status 127.
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    auto fail = [logFd](const char* what) {
      [[maybe_unused]] const ssize_t n = ::write(logFd, what, std::strlen(what));
      ::_exit(127);
    };
    ::dup2(devNull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    if (::unshare(CLONE_NEWNS) != 0) fail("harness: unshare(CLONE_NEWNS) failed\n");
    // Must come before the bind mount: where mounts are shared, which a new namespace inherits,
    // the bind would otherwise spread back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("harness: private mounts failed\n");
    if (::mount(migrationDir.c_str(), kMigrationDir, nullptr, MS_BIND, nullptr) != 0) {
      fail("harness: bind-mounting the migration directory failed\n");
    }
    ::execve(argv[0], argv, envp.data());
    // Reached only when execve fails, as it does not return on success.
    fail("harness: execve failed\n");
  }
  ::close(logFd);
  ::close(devNull);
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Service::~Service() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie until the test process ends.
    Wait(10s);
  }
  ::unlink(logPath_.c_str());
}

// Gives the exit code, or the negated signal number for a child that was killed: 1 after exit(1),
// -9 after SIGKILL. Empty means still running at the deadline, or never forked.
std::optional<int> Service::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      return status_;
    }
    // Tested after waitpid, so that Wait(0ms) still polls once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Silent once the child is reaped: from then on the kernel may give its pid to another process.
void Service::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Service::Stderr() const { return readFile(logPath_); }

// Holds standard output as well as standard error. Lines too short for the 20-character timestamp
// are kept whole behind a marker; longer lines lose their first 20 characters whatever these are.
std::vector<std::string> Service::Messages() const {
  std::vector<std::string> messages;
  std::istringstream in(Stderr());
  std::string line;
  // "2006/01/02 15:04:05 " in front of every message.
  while (std::getline(in, line)) messages.push_back(line.size() >= 20 ? line.substr(20) : "<unformatted> " + line);
  return messages;
}

bool Service::WaitForMessage(std::string_view prefix, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (const std::string& m : Messages()) {
      if (m.starts_with(prefix)) return true;
    }
    // A service that has ended logs nothing more, so there is no point in waiting out the timeout.
    // Wait(0ms) also stores the status for a later Wait().
    if (Wait(0ms) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int Service::OpenDescriptors() const {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid_), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::unique_ptr<Cluster> Cluster::Create() {
  std::unique_ptr<Cluster> c(new Cluster());
  if (const char* bin = std::getenv("QUARN_TEST_PGBIN"); bin != nullptr && *bin != '\0') {
    c->pgbin_ = bin;
  } else {
    for (const char* d : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"}) {
      // No break, so the last match wins: with 15 and 17 both installed, 17 is used.
      if (::access((std::string(d) + "/initdb").c_str(), X_OK) == 0) c->pgbin_ = d;
    }
  }
  if (c->pgbin_.empty()) {
    ADD_FAILURE() << "no PostgreSQL server binaries (set QUARN_TEST_PGBIN or install postgresql)";
    return nullptr;
  }
  char tmpl[] = "/tmp/quarn-cluster.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return nullptr;
  }
  // Set only once the directory exists; from here on the destructor removes it, on the failing
  // returns below too.
  c->dir_ = tmpl;
  ::chmod(c->dir_.c_str(), 0755);
  // PostgreSQL refuses to run as root.
  if (::geteuid() == 0) {
    // The server runs as its own user, which must own its directory.
    const passwd* pg = ::getpwnam("postgres");
    if (pg == nullptr || ::chown(c->dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
      ADD_FAILURE() << "cannot give " << c->dir_ << " to the user postgres";
      return nullptr;
    }
  }
  // Trust authentication lets URL() do without a password.
  if (!c->run(fmt::format(
          "'{}/initdb' -D '{}/data' -A trust -U postgres -E UTF8 --locale=C --no-sync >'{}/initdb.log' 2>&1", c->pgbin_,
          c->dir_, c->dir_))) {
    ADD_FAILURE() << "initdb failed: " << readFile(c->dir_ + "/initdb.log");
    return nullptr;
  }
  // A port free now may be taken before the server binds it; a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    c->port_ = FreePort();
    if (c->Start()) return c;
  }
  ADD_FAILURE() << "the test's own PostgreSQL did not start: " << readFile(c->dir_ + "/server.log");
  return nullptr;
}

Cluster::~Cluster() {
  // Immediate mode skips the shutdown checkpoint, which is wasted on data about to be deleted.
  if (running_) Stop("immediate");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// As root the command is placed inside double quotes and passes through two shells, so it must not
// contain double quotes, dollar signs or backquotes of its own.
bool Cluster::run(const std::string& command) const {
  const std::string full = ::geteuid() == 0 ? "runuser -u postgres -- sh -c \"" + command + "\"" : command;
  return std::system(full.c_str()) == 0;
}

bool Cluster::Start() {
  // With -w, pg_ctl returns only when the server accepts connections or 60 s have passed. Turning
  // fsync off does not spoil recovery after an immediate stop, because written data survives in
  // the kernel's cache; only a crash of the machine would lose it.
  running_ = run(
      fmt::format("'{}/pg_ctl' start -D '{}/data' -w -t 60 -l '{}/server.log' -o '-c listen_addresses=127.0.0.1 -p {} "
                  "-c unix_socket_directories={} -c fsync=off -c full_page_writes=off' >/dev/null 2>&1",
                  pgbin_, dir_, dir_, port_, dir_));
  return running_;
}

bool Cluster::Stop(const std::string& mode) {
  const bool stopped =
      run(fmt::format("'{}/pg_ctl' stop -D '{}/data' -m {} -w -t 60 >/dev/null 2>&1", pgbin_, dir_, mode));
  // After a failed stop running_ stays true, so the destructor tries again.
  if (stopped) running_ = false;
  return stopped;
}

std::string Cluster::URL() const {
  return fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", port_);
}

std::string Cluster::Query(const std::string& sql) const { return QueryRow(URL(), sql); }

// Opens a connection for this one call and returns the first row with its columns joined by "|",
// such as "1|t". No row, a plain command and a single NULL all give an empty string; errors come
// back as "<error: ...>" text, so a comparison in a test shows the cause.
std::string QueryRow(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    out = fmt::format("<error: {}>", PQerrorMessage(conn));
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      out = fmt::format("<error: {}>", PQresultErrorMessage(r));
    } else if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      for (int i = 0; i < PQnfields(r); ++i) out += (i > 0 ? "|" : "") + std::string(PQgetvalue(r, 0, i));
    }
    PQclear(r);
  }
  // Needed after a failed connect too, since libpq hands out a connection object even then.
  PQfinish(conn);
  return out;
}

std::vector<std::pair<std::string, std::string>> ServiceEnv(const std::string& url, const std::string& port) {
  return {{"QUARN_SERVER_HOST", "127.0.0.1"}, {"QUARN_SERVER_PORT", port}, {"QUARN_DATABASE_URL", url}};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Conn Conn::Dial(const std::string& port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Conn c;
  while (Clock::now() < deadline) {
    // A fresh socket for each try, as one whose connect failed cannot portably be used again. On
    // timeout the returned Conn has descriptor -1.
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sin = loopback(std::atoi(port.c_str()));
    if (::connect(c.fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return c;
    ::close(c.fd_);
    c.fd_ = -1;
    std::this_thread::sleep_for(10ms);
  }
  return c;
}

// Swapping hands the old socket to other, whose destructor closes it. Assigning a temporary thus
// closes the old connection at the end of that statement.
Conn& Conn::operator=(Conn&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(buffered_, other.buffered_);
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t Conn::SendWithoutWaiting(std::string_view bytes) const {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_DONTWAIT makes just this call non-blocking: a full socket buffer ends the loop, possibly
    // in the middle of a request.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Returns one answer, headers and body, and leaves the rest buffered for the next call, as
// pipelined answers may arrive together. Set head for answers to HEAD requests, whose
// Content-Length announces a body that is not sent. Timeout and a closed connection both give an
// empty result.
std::optional<std::string> Conn::ReadAnswer(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = buffered_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = buffered_.find("\r\nContent-Length: ");
      // A match past the end of the headers belongs to the body or to the next answer and is
      // ignored; without the header the body counts as empty. The 18 skips the searched text
      // itself.
      if (!head && at != std::string::npos && at < end) length = std::strtoul(buffered_.c_str() + at + 18, nullptr, 10);
      // For "HTTP/1.1 200 OK" with only "Content-Length: 15", end is 35, so the answer is complete
      // at 35 + 4 + 15 = 54 bytes.
      if (buffered_.size() >= end + 4 + length) {
        std::string answer = buffered_.substr(0, end + 4 + length);
        buffered_.erase(0, answer.size());
        return answer;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, millisLeft(deadline)) <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads and discards whatever still arrives until the peer closes; a reset counts as closed too.
bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, millisLeft(deadline)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

int StatusOf(std::string_view answer) {
  // The status code sits at offsets 9 to 11, hence at least 12 characters; anything else gives 0.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// The result is a view into answer, so the string behind it must outlive it.
std::string_view BodyOf(std::string_view answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : answer.substr(end + 4);
}

}  // namespace quarn::harness
