#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace quarn::httpserver {

// What a handler sees of one request.
class Request {
 public:
  std::string_view Method() const;
  // The percent-decoded path of the target, query split off first; never cleaned.
  std::string_view Path() const;
};

// The answer under construction.
class Response {
 public:
  // Canonicalises name ("content-type" -> "Content-Type") and replaces any earlier value.
  void SetHeader(std::string_view name, std::string_view value);
  void WriteHeader(int status);
  void Write(std::string_view body);
};

// The standard not-found reply: 404, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// body "404 page not found\n".
void NotFound(Response& w);

class Handler {
 public:
  virtual ~Handler() = default;
  // Called concurrently from the server's threads, once per request that the server does not answer itself.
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
  // Stops every worker, cutting connections still open; safe while another thread is inside Serve.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until a shutdown begins, then returns ServerClosed() (at once when called after one).
  // Returns the error when it cannot listen or accepting fails for good.
  [[nodiscard]] errors::Result<> Serve();
  // Stops accepting, closes idle connections and waits for the active ones until the deadline.
  [[nodiscard]] errors::Result<> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::httpserver
