#pragma once

// Routes requests by method and path pattern to handlers, as Go's ServeMux does.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {

// What a route declares beyond its pattern.
struct RouteOptions {
  // The largest body the route accepts, in bytes; nullopt for a route that takes no body.
  std::optional<std::size_t> MaxBody;
};
// A route that takes a body of at most bytes: router.Handle("POST /items", h, MaxBody(64 << 10)).
RouteOptions MaxBody(std::size_t bytes);

using HandlerFunc = std::function<void(Response& w, const Request& r)>;
// Writes the answer with status (405, 413) that the router or the server gives instead of a route's handler.
// The router sets "Allow" before it calls one for 405.
using ErrorWriter = std::function<void(Response& w, const Request& r, int status)>;

// Returned, wrapped, by Handle when a pattern matches some request as specifically as one registered
// before; compare with Error::Is.
const errors::Error& PatternConflict();
// Returned, wrapped, by Handle for a pattern that is not one; compare with Error::Is.
const errors::Error& BadPattern();

// A pattern is "[METHOD ]/PATH". Without a method it matches every method; with GET it matches GET and HEAD;
// any other method matches only itself. PATH is matched segment by segment against the request's decoded
// path, case-sensitively: a literal segment matches itself, "{name}" any one non-empty segment, a final
// "{name...}" the rest of the path (possibly empty), a final "/" like an unnamed "{...}" every path below it,
// and a final "{$}" only the path that ends in that slash. Wildcard values are read with
// Request::PathValue.
//
// The most specific pattern wins: one whose requests are all matched by another, too, takes precedence over
// it. Two patterns that match some request in common and neither of which is more specific conflict; the
// second one is refused. A request for a path that a pattern matches with another method gets 405 with
// "Allow" listing the methods that do match (sorted; HEAD with GET); a path that a pattern with a trailing
// slash roots, asked for without the slash, is redirected there (301); a path that is not clean ("//",
// "/./", "/../") is redirected to its clean form; anything else gets the standard 404.
//
// Routes are registered before the router serves; serving is safe from many threads at once.
class Router final : public Handler {
 public:
  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes pattern to handler, which must outlive the router. Fails, registering nothing, when the pattern is
  // malformed (BadPattern; so is a path with an empty, "." or ".." segment and a method other than CONNECT,
  // which no request could reach), a host is given (not supported) or it conflicts with one registered before
  // (PatternConflict).
  [[nodiscard]] errors::Result<> Handle(std::string_view pattern, Handler& handler, RouteOptions options = {});
  [[nodiscard]] errors::Result<> HandleFunc(std::string_view pattern, HandlerFunc handler, RouteOptions options = {});
  // Replaces the writer of the router's 405 and of the server's 413; by default each is
  // Error(w, StatusText(status), status).
  void SetErrorWriter(ErrorWriter writer);

  void ServeHTTP(Response& w, const Request& r) override;
  // The MaxBody of the route that the request goes to; for a route that declares none, its handler's
  // BodyLimit (a nested router's, say); nullopt when no route takes the request.
  std::optional<std::size_t> BodyLimit(const Request& r) const override;
  // Through the route's handler when that handler gave the request's body limit, else through the error
  // writer.
  void ServeError(Response& w, const Request& r, int status) const override;

 private:
  struct Route;
  struct Match {
    const Route* route = nullptr;
    std::size_t values = 0;  // how many path values the match put in place
  };
  // What becomes of a request.
  struct Decision {
    enum Kind : std::uint8_t { kRoute, kRedirect, kNoRoute, kBadRequest } kind;
    Match match = {};
    std::string_view location = {};  // the path to redirect to
  };

  errors::Result<> add(std::string_view pattern, Handler& handler, std::unique_ptr<Handler> owned,
                       RouteOptions options);
  Match find(std::string_view method, std::string_view path, std::span<Field> values) const;
  static bool exact(const Match& m, std::string_view path);
  Decision decide(const Request& r, std::span<Field> values) const;
  std::string_view allowed(std::string_view path) const;
  void writeError(Response& w, const Request& r, int status) const;

  std::vector<std::unique_ptr<Route>> routes_;  // in an order where a route precedes every more general one
  ErrorWriter errorWriter_;
};

}  // namespace quarn::httpserver
