// The router: the choice of a route for a request, its redirects, and its 404 and 405 answers.
#include "internal/httpserver/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "internal/httpserver/answer.h"
#include "internal/httpserver/pattern.h"

namespace quarn::httpserver {
namespace {

using detail::Access;

// No empty, "." or ".." segment, so that cleaning would leave the path as it is.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t end = std::min(path.find('/', i + 1), path.size());
    const std::string_view part = path.substr(i + 1, end - i - 1);
    const bool last = end == path.size();
    if ((part.empty() && !last) || part == "." || part == "..") return false;
    i = end;
  }
  return true;
}

// The path with empty and "." segments dropped and each ".." taking the segment before it away, starting with
// "/" and keeping a trailing slash.
void cleanPath(std::string_view path, std::string& out) {
  out.assign("/");
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      out.resize(out.size() > 1 ? std::max<std::size_t>(out.rfind('/'), 1) : 1);
    } else if (part != ".") {
      if (out.size() > 1) out.push_back('/');
      out.append(part);
    }
    i = end;
  }
  if (!path.empty() && path.back() == '/' && out != "/") out.push_back('/');
}

// The path percent-encoded for a "Location" field: everything but unreserved characters and the
// sub-delimiters a path keeps as they are.
constexpr char kHex[] = "0123456789ABCDEF";

void appendEscapedPath(std::string_view path, std::string& out) {
  for (const char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
    }
  }
}

void appendHTMLEscaped(std::string_view text, std::string& out) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Per-thread room for what routing makes up: the cleaned path, it with a slash added, the "Allow" value and
// a redirect's "Location" and page, reused so that a warm thread allocates nothing for them.
struct Scratch {
  std::string cleaned;
  std::string slashed;
  std::string allow;
  std::vector<std::string_view> methods;
  std::string location;
  std::string page;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// path must not be the scratch space's location or page.
void redirect(Response& w, const Request& r, std::string_view path) {
  std::string& location = scratch().location;
  location.clear();
  appendEscapedPath(path, location);
  if (!r.RawQuery().empty()) {
    location.push_back('?');
    // The query keeps its own escapes; only bytes beyond ASCII, which a URL cannot hold, are escaped.
    for (const char c : r.RawQuery()) {
      if (static_cast<unsigned char>(c) < 0x80) {
        location.push_back(c);
      } else {
        location.push_back('%');
        location.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        location.push_back(kHex[static_cast<unsigned char>(c) & 15]);
      }
    }
  }
  w.SetHeader("Location", location);
  // The server sends no body for HEAD but gives the length of the one written, so HEAD is written the body
  // of GET, and its "Content-Length" is the same.
  const bool page = r.Method() == "GET" || r.Method() == "HEAD";
  if (page) w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (page) {
    std::string& body = scratch().page;
    body.assign("<a href=\"");
    appendHTMLEscaped(location, body);
    body.append("\">Moved Permanently</a>.\n\n");
    w.Write(body);
  }
}

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(Response& w, const Request& r) override { f_(w, r); }

 private:
  HandlerFunc f_;
};

}  // namespace

struct Router::Route {
  std::string text;  // the pattern as registered
  Pattern pattern;
  Handler* handler = nullptr;
  std::unique_ptr<Handler> owned;  // for HandleFunc
  RouteOptions options;
};

RouteOptions MaxBody(std::size_t bytes) { return RouteOptions{.MaxBody = bytes}; }

Router::Router() = default;
Router::~Router() = default;

void Router::SetErrorWriter(ErrorWriter writer) { errorWriter_ = std::move(writer); }

errors::Result<> Router::Handle(std::string_view pattern, Handler& handler, RouteOptions options) {
  return add(pattern, handler, nullptr, options);
}

errors::Result<> Router::HandleFunc(std::string_view pattern, HandlerFunc handler, RouteOptions options) {
  if (!handler) return errors::Wrap(fmt::format("registering pattern \"{}\"", pattern), errors::Error("no handler"));
  auto owned = std::make_unique<FuncHandler>(std::move(handler));
  Handler& ref = *owned;
  return add(pattern, ref, std::move(owned), options);
}

errors::Result<> Router::add(std::string_view pattern, Handler& handler, std::unique_ptr<Handler> owned,
                             RouteOptions options) {
  const std::string context = fmt::format("registering pattern \"{}\"", pattern);
  auto parsed = parsePattern(pattern);
  if (!parsed) return errors::Wrap(context, std::move(parsed).error());
  auto route =
      std::make_unique<Route>(Route{std::string(pattern), std::move(*parsed), &handler, std::move(owned), options});

  // The new route goes before the first one that it is more specific than; every route more specific than
  // it is more specific than that one too, and so comes earlier already. The first route that matches a
  // request is then the most specific of those that do.
  std::size_t insertAt = routes_.size();
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& other = *routes_[i];
    const Relation rel = comparePatterns(route->pattern, other.pattern);
    if (rel == Relation::kEquivalent || rel == Relation::kOverlaps) {
      return errors::Wrap(context,
                          errors::Error(fmt::format("conflicts with pattern \"{}\"", other.text), PatternConflict()));
    }
    if (rel == Relation::kMoreSpecific && insertAt == routes_.size()) insertAt = i;
  }
  routes_.insert(routes_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(route));
  return {};
}

Router::Match Router::find(std::string_view method, std::string_view path, std::span<Field> values) const {
  for (const auto& route : routes_) {
    if (!methodMatches(route->pattern.method, method)) continue;
    if (const int n = matchPath(route->pattern.segments, path, values); n >= 0) {
      return {route.get(), static_cast<std::size_t>(n)};
    }
  }
  return {};
}

bool Router::exact(const Match& m, std::string_view path) {
  return m.route != nullptr && matchesExactly(m.route->pattern.segments, path);
}

Router::Decision Router::decide(const Request& r, std::span<Field> values) const {
  const std::string_view method = r.Method();
  const std::string_view path = r.Path();
  if (path == "*") return {Decision::kBadRequest};
  // A tunnel's target is no path to clean.
  if (method == "CONNECT") {
    const Match m = find(method, path, values);
    return m.route != nullptr ? Decision{Decision::kRoute, m} : Decision{Decision::kNoRoute};
  }
  Scratch& s = scratch();
  std::string_view cleaned = path;
  if (!isClean(path)) {
    cleanPath(path, s.cleaned);
    cleaned = s.cleaned;
  }
  const Match m = find(method, cleaned, values);
  if (!exact(m, cleaned) && !cleaned.ends_with('/')) {
    s.slashed.assign(cleaned);
    s.slashed.push_back('/');
    std::array<Field, kMaxWildcards> unused;
    if (exact(find(method, s.slashed, unused), s.slashed)) return {Decision::kRedirect, {}, s.slashed};
  }
  if (cleaned != path) return {Decision::kRedirect, {}, cleaned};
  return m.route != nullptr ? Decision{Decision::kRoute, m} : Decision{Decision::kNoRoute};
}

// The methods of the routes whose paths match path, or would with a slash added, sorted and joined for
// "Allow"; empty when there are none.
std::string_view Router::allowed(std::string_view path) const {
  Scratch& s = scratch();
  s.methods.clear();
  std::array<Field, kMaxWildcards> unused;
  s.slashed.assign(path);
  s.slashed.push_back('/');
  const bool trySlashed = !path.empty() && !path.ends_with('/');
  for (const auto& route : routes_) {
    if (route->pattern.method.empty()) continue;
    if (matchPath(route->pattern.segments, path, unused) >= 0 ||
        (trySlashed && matchPath(route->pattern.segments, s.slashed, unused) >= 0)) {
      s.methods.push_back(route->pattern.method);
      if (route->pattern.method == "GET") s.methods.push_back("HEAD");
    }
  }
  std::sort(s.methods.begin(), s.methods.end());
  s.methods.erase(std::unique(s.methods.begin(), s.methods.end()), s.methods.end());
  s.allow.clear();
  for (const std::string_view m : s.methods) {
    if (!s.allow.empty()) s.allow.append(", ");
    s.allow.append(m);
  }
  return s.allow;
}

void Router::ServeHTTP(Response& w, const Request& r) {
  std::array<Field, kMaxWildcards> values;
  const Decision d = decide(r, values);
  switch (d.kind) {
    case Decision::kBadRequest:
      if (r.ProtoMajor() == 1 && r.ProtoMinor() >= 1) w.SetHeader("Connection", "close");
      w.WriteHeader(400);
      return;
    case Decision::kRedirect:
      // The path lives in this thread's scratch space, which nothing reuses before the redirect is written.
      return redirect(w, r, d.location);
    case Decision::kNoRoute:
      if (const std::string_view allow = allowed(r.Path()); !allow.empty()) {
        w.SetHeader("Allow", allow);
        return writeError(w, r, 405);
      }
      return NotFound(w);
    case Decision::kRoute:
      break;
  }
  // The request is clean here, so the values are views into its own path.
  Request routed = r;
  Access::SetPathValues(routed, std::span<const Field>(values.data(), d.match.values));
  d.match.route->handler->ServeHTTP(w, routed);
}

std::optional<std::size_t> Router::BodyLimit(const Request& r) const {
  std::array<Field, kMaxWildcards> values;
  const Decision d = decide(r, values);
  if (d.kind != Decision::kRoute) return std::nullopt;
  if (d.match.route->options.MaxBody) return d.match.route->options.MaxBody;
  // A route that declares no limit leaves it to its handler, which may be a router of its own.
  Request routed = r;
  Access::SetPathValues(routed, std::span<const Field>(values.data(), d.match.values));
  return d.match.route->handler->BodyLimit(routed);
}

void Router::ServeError(Response& w, const Request& r, int status) const {
  // A limit that a route's handler gave is answered by that handler, as the route's own would be here.
  std::array<Field, kMaxWildcards> values;
  if (const Decision d = decide(r, values); d.kind == Decision::kRoute && !d.match.route->options.MaxBody) {
    Request routed = r;
    Access::SetPathValues(routed, std::span<const Field>(values.data(), d.match.values));
    if (d.match.route->handler->BodyLimit(routed)) return d.match.route->handler->ServeError(w, routed, status);
  }
  writeError(w, r, status);
}

void Router::writeError(Response& w, const Request& r, int status) const {
  if (errorWriter_) return errorWriter_(w, r, status);
  Error(w, StatusText(status), status);
}

}  // namespace quarn::httpserver
