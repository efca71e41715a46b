#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace quarn::httpserver {

namespace detail {
struct Access;
}

// One name and value: a header field, a decoded query parameter or a path value.
struct Field {
  std::string_view Name;
  std::string_view Value;
};

// The values of one name among a request's fields, in their order; a view into the request's storage,
// valid as long as the request's views are (its iterators too, which hold no pointer to it).
class Values {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return at_->Value; }
    Iterator& operator++() {
      at_ = next(at_ + 1, end_, name_, ignoreCase_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class Values;
    Iterator(const Field* at, const Field* end, std::string_view name, bool ignoreCase)
        : at_(at), end_(end), name_(name), ignoreCase_(ignoreCase) {}
    const Field* at_ = nullptr;
    const Field* end_ = nullptr;
    std::string_view name_;
    bool ignoreCase_ = false;
  };

  Values(std::span<const Field> fields, std::string_view name, bool ignoreCase)
      : fields_(fields), name_(name), ignoreCase_(ignoreCase) {}
  Iterator begin() const {
    const Field* end = fields_.data() + fields_.size();
    return Iterator(next(fields_.data(), end, name_, ignoreCase_), end, name_, ignoreCase_);
  }
  Iterator end() const {
    const Field* end = fields_.data() + fields_.size();
    return Iterator(end, end, name_, ignoreCase_);
  }
  bool empty() const { return begin() == end(); }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }

 private:
  // The first field from from on whose name is name, or end.
  static const Field* next(const Field* from, const Field* end, std::string_view name, bool ignoreCase);
  std::span<const Field> fields_;
  std::string_view name_;
  bool ignoreCase_;
};

// What a handler sees of one request. Its views stay valid only during the ServeHTTP call (and the BodyLimit
// call before it); they point into storage that the server, or the recorder, owns and reuses.
class Request {
 public:
  std::string_view Method() const { return method_; }
  // The percent-decoded path of the target, query split off first; never cleaned. "*" for the target "*".
  std::string_view Path() const { return path_; }
  // The target's text after its first "?", undecoded ("" when there is none).
  std::string_view RawQuery() const { return rawQuery_; }
  // The first decoded value of the query parameter name, "" when there is none; HasQuery tells the two apart.
  // The query is decoded as a form is: "+" is a blank, "%XX" a byte, pairs are separated by "&" alone; a pair
  // holding ";" or a malformed escape is left out, the rest stays.
  std::string_view QueryValue(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Every decoded value of name, in order.
  Values QueryValues(std::string_view name) const { return Values(query_, name, false); }
  // Every decoded parameter, in order.
  std::span<const Field> Query() const { return query_; }

  // The first value of the header field name (letter case ignored), "" when there is none.
  std::string_view Header(std::string_view name) const;
  // Every value of name, in the order the fields came; a field given twice is not joined into one value.
  Values HeaderValues(std::string_view name) const { return Values(fields_, name, true); }
  // Every header field as it came, in order.
  std::span<const Field> Headers() const { return fields_; }
  // The host the request is for: the authority of an absolute-form target, else the "Host" field; may hold a
  // port.
  std::string_view Host() const { return host_; }
  // The peer's address, "192.0.2.1:1234" or "[2001:db8::1]:1234".
  std::string_view RemoteAddr() const { return remoteAddr_; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view Proto() const;
  int ProtoMajor() const { return protoMajor_; }
  int ProtoMinor() const { return protoMinor_; }
  // The whole body, read before the handler is called; empty unless the handler's BodyLimit asked for it.
  std::string_view Body() const { return body_; }
  // The value of the wildcard name in the pattern that routed the request, "" when there is none (see
  // Router).
  std::string_view PathValue(std::string_view name) const;

 private:
  friend struct detail::Access;
  Request() = default;
  std::string_view method_;
  std::string_view path_;
  std::string_view rawQuery_;
  std::span<const Field> query_;
  std::span<const Field> fields_;
  std::span<const Field> pathValues_;
  std::string_view host_;
  std::string_view remoteAddr_;
  std::string_view body_;
  int protoMajor_ = 1;
  int protoMinor_ = 1;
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
// Answers with status and message as a plain-text error: "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body message and a line break. Fields set earlier stay.
void Error(Response& w, std::string_view message, int status);
// The reason phrase of status ("Not Found"), or "" for a code without one.
std::string_view StatusText(int status);

class Handler {
 public:
  virtual ~Handler() = default;
  // Called concurrently from the server's threads, once per request that the server does not answer itself.
  // May block for as long as it likes: only its own connection waits meanwhile.
  virtual void ServeHTTP(Response& w, const Request& r) = 0;

  // Whether the request takes a body, asked once its header is in and before any of its body is read: the
  // largest body in bytes that the handler accepts, or nullopt for a request that takes none. For a request
  // that takes one, the server reads the whole body before it calls ServeHTTP (Request::Body), answers
  // "Expect: 100-continue" with 100, and answers a longer body through ServeError with 413 and closes the
  // connection. For nullopt (the default) the body is never given to the handler. Called concurrently, like
  // ServeHTTP, with the same request less its body.
  // TODO(http): the server does not ask this yet; until its connection code does, every body is thrown away
  // unread as before and Body() stays empty.
  virtual std::optional<std::size_t> BodyLimit(const Request& r) const {
    (void)r;
    return std::nullopt;
  }
  // Writes the answer with status that the server gives on the handler's behalf (413 for a body over
  // BodyLimit). By default Error(w, StatusText(status), status).
  virtual void ServeError(Response& w, const Request& r, int status) const;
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
