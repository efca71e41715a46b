#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace quarn::httpserver {

namespace detail {
struct Access;
}

// What a handler sees of one request. Its views stay valid only during the ServeHTTP call.
class Request {
 public:
  std::string_view Method() const { return method_; }
  // The percent-decoded path of the target, query split off first; never cleaned. "*" for the target "*".
  std::string_view Path() const { return path_; }

 private:
  friend struct detail::Access;
  Request() = default;
  std::string_view method_;
  std::string_view path_;
};

// The answer under construction. The server keeps one per thread and reuses its buffers, so that building
// an answer allocates nothing once they have grown to the answers' size.
class Response {
 public:
  // Canonicalises name ("content-type" -> "Content-Type") and replaces any earlier value; no effect after
  // WriteHeader. Line breaks in value become blanks. The server frames the answer itself: it writes
  // "Content-Length" from the body and ignores "Transfer-Encoding"; "Connection: close" makes it close the
  // connection after this answer. A "Date" set here replaces the server's own.
  void SetHeader(std::string_view name, std::string_view value);
  // Sets the status (100 to 999; anything else becomes 500); the first call wins.
  void WriteHeader(int status);
  // Appends to the body; writes status 200 first when none was written. The whole body is sent with its
  // "Content-Length" once the handler returns.
  void Write(std::string_view body);

 private:
  friend struct detail::Access;
  Response();

  std::string headers_;  // "Name: value\r\n" lines in the order they were set
  std::string body_;
  int status_ = 0;
  bool hasDate_ = false;
  bool closeRequested_ = false;
};

// The standard not-found reply: 404, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// body "404 page not found\n".
void NotFound(Response& w);

class Handler {
 public:
  virtual ~Handler() = default;
  // Called concurrently from the server's threads, once per request that the server does not answer itself.
  // May block for as long as it likes: only its own connection waits meanwhile. Around a call that may wait,
  // a BlockingScope (blocking.h) lets the other connections go on at once instead of once the server finds
  // the call blocked. A throw ends the connection without an answer and is logged with the peer's address.
  virtual void ServeHTTP(Response& w, const Request& r) = 0;
};

// Returned by Serve once a shutdown has begun; compare with Error::Is.
const errors::Error& ServerClosed();
// Returned by Shutdown when active connections outlast its deadline; compare with Error::Is.
const errors::Error& DeadlineExceeded();

class Server {
 public:
  // address is "host:port" as given (brackets around an IPv6 literal); it is resolved only by Serve.
  Server(std::string address, Handler& handler);
  // Stops every worker, cutting connections still open; safe while another thread is inside Serve, which it
  // waits for. Handler calls still running are not waited for: each finishes on its own thread, and its
  // connection is then closed without an answer.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until a shutdown begins, then returns ServerClosed() (at once when called after one).
  // Returns the error when it cannot listen or accepting fails for good. Starts one worker thread per CPU that
  // the process may run on; they live until the server is destroyed.
  [[nodiscard]] errors::Result<> Serve();
  // Stops accepting, closes idle connections and waits for the active ones until the deadline; returns
  // DeadlineExceeded() when some are still active then, leaving them open. Answers given while it waits carry
  // "Connection: close".
  [[nodiscard]] errors::Result<> Shutdown(std::chrono::steady_clock::time_point deadline);

  // The port that Serve listens on (useful with port 0), or 0 while it is not listening.
  std::uint16_t Port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::httpserver
