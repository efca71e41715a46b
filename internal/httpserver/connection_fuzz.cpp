// Feeds arbitrary bytes to one connection of the server, through the same reads, parsing, limits, path
// extraction, dispatch to the service's real handler and answer writing that a TCP connection uses, and
// checks that what comes back is a sequence of well-formed HTTP/1.x answers: one per request that reached the
// handler, in order, each with its "Date" and exact "Content-Length", a body only where the method allows
// one, and nothing after an answer that closes the connection.
//
// Input: the bytes the client sends, then one byte that says how they are cut into the pieces that the
// server sees arrive one by one (1 + b*b bytes each), so that requests also span reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/pool.h"
#include "internal/handler/handler.h"
#include "internal/httpserver/detail.h"
#include "internal/httpserver/server.h"

namespace {

using quarn::httpserver::Request;
using quarn::httpserver::Response;

constexpr std::string_view kHealth = R"({"status":"ok"})";
constexpr std::string_view kDashboard =
    R"({"tenants":[],"applications":[],"databases":[],"is_system_administrator":false,"selected_tenant":""})";
constexpr std::string_view kNotFound = "404 page not found\n";

// A route under this prefix takes a body of at most kBodyLimit bytes; the service's own take none.
constexpr std::string_view kBodyPrefix = "/b";
constexpr std::size_t kBodyLimit = 16;

struct Call {
  bool head;
  std::string expectedBody;
  bool refused = false;  // the server's 413 for a body over the limit, written by ServeError
};

// The service's handler, with each call numbered in a field of its answer, so that every answer can be matched
// with the request it belongs to; and a route that takes a body and answers with it.
class Numbering final : public quarn::httpserver::Handler {
 public:
  explicit Numbering(quarn::httpserver::Handler& real) : real_(real) {}
  void ServeHTTP(Response& w, const Request& r) override {
    const std::string_view path = r.Path();
    if (path.starts_with(kBodyPrefix)) {
      if (r.Body().size() > kBodyLimit) std::abort();
      const std::string body = "[" + std::string(r.Body()) + "]";
      calls.push_back({r.Method() == "HEAD", body});
      w.SetHeader("X-Call", std::to_string(calls.size() - 1));
      w.Write(body);
      return;
    }
    if (!r.Body().empty()) std::abort();
    calls.push_back({r.Method() == "HEAD", std::string(path == "/health"             ? kHealth
                                                       : path == "/api/v1/dashboard" ? kDashboard
                                                                                     : kNotFound)});
    w.SetHeader("X-Call", std::to_string(calls.size() - 1));
    real_.ServeHTTP(w, r);
  }
  std::optional<std::size_t> BodyLimit(const Request& r) const override {
    if (r.Path().starts_with(kBodyPrefix)) return kBodyLimit;
    return real_.BodyLimit(r);
  }
  void ServeError(Response& w, const Request& r, int status) const override {
    if (status != 413 || !r.Body().empty()) std::abort();
    calls.push_back({r.Method() == "HEAD", "413", true});
    w.SetHeader("X-Call", std::to_string(calls.size() - 1));
    w.WriteHeader(413);
    w.Write("413");
  }
  mutable std::vector<Call> calls;

 private:
  quarn::httpserver::Handler& real_;
};

[[noreturn]] void fail(const char* what, std::string_view out, std::size_t at) {
  std::fprintf(stderr, "malformed output at byte %zu: %s\n--- output ---\n%.*s\n--- end ---\n", at, what,
               static_cast<int>(out.size()), out.data());
  std::abort();
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isFieldValue(std::string_view v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t') return false;
    if (u == 0x7f) return false;
  }
  return v.empty() || (v.front() != ' ' && v.back() != ' ');
}

bool isDigits(std::string_view v) { return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos; }

bool isIMFFixdate(std::string_view v) {
  constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (v.size() != shape.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char s = shape[i], c = v[i];
    const bool ok = s == 'A'   ? (c >= 'A' && c <= 'Z')
                    : s == 'a' ? (c >= 'a' && c <= 'z')
                    : s == '0' ? (c >= '0' && c <= '9')
                               : c == s;
    if (!ok) return false;
  }
  return true;
}

void checkAnswers(std::string_view out, const std::vector<Call>& calls) {
  std::size_t pos = 0;
  std::size_t nextCall = 0;
  while (pos < out.size()) {
    const std::size_t start = pos;
    const std::size_t eol = out.find("\r\n", pos);
    if (eol == std::string_view::npos) fail("status line without its end", out, pos);
    const std::string_view status = out.substr(pos, eol - pos);
    const bool http10 = status.starts_with("HTTP/1.0 ");
    if ((!status.starts_with("HTTP/1.1 ") && !http10) || status.size() < 13 || !isDigits(status.substr(9, 3)) ||
        status[12] != ' ' || !isFieldValue(status.substr(13))) {
      fail("bad status line", out, pos);
    }
    const int code = std::atoi(std::string(status.substr(9, 3)).c_str());
    pos = eol + 2;
    if (code == 100) {
      // The go-ahead for a body that a route takes: the bare interim answer.
      if (out.substr(start, 25) != "HTTP/1.1 100 Continue\r\n\r\n") fail("bad interim answer", out, start);
      pos = start + 25;
      continue;
    }

    int dates = 0, lengths = 0, numbered = 0;
    std::size_t length = 0;
    std::size_t call = 0;
    bool close = false;
    for (;;) {
      const std::size_t end = out.find("\r\n", pos);
      if (end == std::string_view::npos) fail("header block without its end", out, pos);
      const std::string_view line = out.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) fail("header line without a name", out, pos);
      const std::string_view name = line.substr(0, colon);
      for (const char c : name) {
        if (!isTokenChar(c)) fail("bad field name", out, pos);
      }
      if (colon + 1 < line.size() && line[colon + 1] != ' ') fail("no blank after the colon", out, pos);
      const std::string_view value = line.substr(std::min(line.size(), colon + 2));
      if (!isFieldValue(value)) fail("bad field value", out, pos);
      if (name == "Date") {
        ++dates;
        if (!isIMFFixdate(value)) fail("Date is no IMF-fixdate", out, pos);
      } else if (name == "Content-Length") {
        ++lengths;
        if (!isDigits(value) || value.size() > 9) fail("bad Content-Length", out, pos);
        length = static_cast<std::size_t>(std::atol(std::string(value).c_str()));
      } else if (name == "Transfer-Encoding") {
        fail("an answer in transfer coding", out, pos);
      } else if (name == "Connection") {
        if (value != "close" && value != "keep-alive") fail("bad Connection value", out, pos);
        close = close || value == "close";
      } else if (name == "X-Call") {
        ++numbered;
        call = static_cast<std::size_t>(std::atol(std::string(value).c_str()));
      }
    }
    if (dates != 1) fail("not exactly one Date", out, start);
    const bool bodyless = code < 200 || code == 204 || code == 304;
    if (lengths != (bodyless ? 0 : 1)) fail("Content-Length missing or repeated", out, start);

    bool head = false;
    if (numbered > 0) {
      // An answer of the handler: the next call in order, with the document its path selects.
      if (numbered != 1 || call != nextCall || call >= calls.size()) fail("answer out of order", out, start);
      ++nextCall;
      head = calls[call].head;
      if (calls[call].refused ? code != 413 || !close : code != 200 && code != 404) {
        fail("handler answer with another status", out, start);
      }
      if (length != calls[call].expectedBody.size()) fail("wrong Content-Length for the path", out, start);
      if (!head && out.substr(pos, length) != calls[call].expectedBody) fail("wrong document for the path", out, pos);
    } else if (code != 200 && !close) {
      fail("a refusal that keeps the connection open", out, start);
    } else if (code != 200 && http10) {
      fail("a refusal with an HTTP/1.0 status line", out, start);
    } else if (code == 200 && length != 0) {
      fail("the server's own 200 has a body", out, start);
    }
    if (!head) {
      if (out.size() - pos < length) fail("body shorter than Content-Length", out, pos);
      pos += length;
    }
    if (close && pos != out.size()) fail("bytes after an answer that closes the connection", out, pos);
  }
  // Every call but the last was answered; the last one may wait for a body that never came.
  if (nextCall + 1 < calls.size()) fail("a request reached the handler but got no answer", out, pos);
}

struct Fixture {
  std::unique_ptr<quarn::database::Pool> pool;
  std::unique_ptr<quarn::handler::Handler> real;

  Fixture() {
    // The handler holds the pool and never uses it, so a pool that would never reach a server does.
    auto created = quarn::database::Pool::Create("postgres://127.0.0.1:1/never?connect_timeout=1", {});
    if (!created) std::abort();
    pool = std::move(*created);
    real = std::make_unique<quarn::handler::Handler>(*pool);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size - 1);
  const std::size_t pieceSize = 1 + static_cast<std::size_t>(data[size - 1]) * data[size - 1];
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < input.size(); at += pieceSize) pieces.push_back(input.substr(at, pieceSize));

  Numbering handler(*fixture.real);
  const std::string out = quarn::httpserver::detail::ServeInProcess(handler, pieces);
  checkAnswers(out, handler.calls);
  return 0;
}
