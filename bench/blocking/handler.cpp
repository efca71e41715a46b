// The handler of the benchmark-only program: the service's three answers, and slow paths that block the way
// a handler written against the pool does. Linked into the service's own entry point in place of the
// service's routes, so that the program starts, serves and stops exactly as the service does.
//
//   /sleep/N      sleeps N milliseconds on the calling thread, then answers "slept"
//   /pg_sleep/N   runs SELECT pg_sleep(N / 1000) through the pool, then answers "slept" (500 and the error
//                 when the query fails)
//   /wait         waits until /open is requested; /waiting answers how many calls wait there now
#include "internal/handler/handler.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/logging/log.h"

namespace quarn::handler {
namespace {

constexpr std::string_view kHealthDocument = R"({"status":"ok"})";
constexpr std::string_view kDashboardDocument =
    R"({"tenants":[],"applications":[],"databases":[],"is_system_administrator":false,"selected_tenant":""})";

// Never destroyed: calls may still wait on it while the process ends.
struct Latch {
  std::mutex mu;
  std::condition_variable opened;
  int waiting = 0;
  bool open = false;
};
Latch& latch() {
  static Latch* const l = new Latch;
  return *l;
}

// The number after prefix in path, or -1.
int numberAfter(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return -1;
  int n = -1;
  const std::string_view digits = path.substr(prefix.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : -1;
}

void plain(httpserver::Response& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

void Handler::ServeHTTP(httpserver::Response& w, const httpserver::Request& r) {
  const std::string_view path = r.Path();
  if (path == "/health" || path == "/api/v1/dashboard") {
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(path == "/health" ? kHealthDocument : kDashboardDocument);
  } else if (const int ms = numberAfter(path, "/sleep/"); ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    plain(w, 200, "slept");
  } else if (const int pgms = numberAfter(path, "/pg_sleep/"); pgms >= 0) {
    if (auto slept = db_.Exec("SELECT pg_sleep(" + std::to_string(pgms / 1000.0) + ")"); !slept) {
      plain(w, 500, slept.error().Text());
    } else {
      plain(w, 200, "slept");
    }
  } else if (path == "/wait") {
    Latch& l = latch();
    std::unique_lock lock(l.mu);
    ++l.waiting;
    l.opened.wait(lock, [&] { return l.open; });
    --l.waiting;
    plain(w, 200, "opened");
  } else if (path == "/waiting") {
    Latch& l = latch();
    std::lock_guard lock(l.mu);
    plain(w, 200, std::to_string(l.waiting));
  } else if (path == "/open") {
    Latch& l = latch();
    std::lock_guard lock(l.mu);
    l.open = true;
    l.opened.notify_all();
    plain(w, 200, "open");
  } else {
    httpserver::NotFound(w);
  }
}

std::unique_ptr<Handler> New(database::Pool& db) {
  logging::Info("Handler routes registered");
  return std::make_unique<Handler>(db);
}

}  // namespace quarn::handler
