// The router: patterns, their precedence and conflicts, and the choice of a route for a request.
#include "internal/httpserver/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "internal/httpserver/answer.h"

namespace quarn::httpserver {
namespace {

using detail::Access;

// Path values are kept on the stack while a request is routed, so a pattern has at most this many.
constexpr std::size_t kMaxWildcards = 16;

enum class SegmentKind : std::uint8_t { kLiteral, kWild, kMulti };

// A literal segment's text ("/" for a final "{$}", which matches the trailing slash), or a wildcard's name
// ("" for the unnamed rest that a final "/" stands for).
struct Segment {
  SegmentKind kind;
  std::string text;
};

// How the requests that one pattern matches relate to those of another.
enum class Relation : std::uint8_t { kEquivalent, kMoreGeneral, kMoreSpecific, kOverlaps, kDisjoint };

Relation inverse(Relation r) {
  if (r == Relation::kMoreGeneral) return Relation::kMoreSpecific;
  if (r == Relation::kMoreSpecific) return Relation::kMoreGeneral;
  return r;
}

// The relation of two patterns whose parts relate as r1 and r2.
Relation combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::kEquivalent:
      return r2;
    case Relation::kDisjoint:
      return Relation::kDisjoint;
    case Relation::kOverlaps:
      return r2 == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
    case Relation::kMoreGeneral:
    case Relation::kMoreSpecific:
      if (r2 == Relation::kEquivalent) return r1;
      if (r2 == inverse(r1)) return Relation::kOverlaps;
      return r2;
  }
  return Relation::kDisjoint;
}

Relation compareMethods(std::string_view m1, std::string_view m2) {
  if (m1 == m2) return Relation::kEquivalent;
  if (m1.empty()) return Relation::kMoreGeneral;
  if (m2.empty()) return Relation::kMoreSpecific;
  // GET matches HEAD too.
  if (m1 == "GET" && m2 == "HEAD") return Relation::kMoreGeneral;
  if (m1 == "HEAD" && m2 == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

Relation compareSegments(const Segment& s1, const Segment& s2) {
  if (s1.kind == SegmentKind::kMulti && s2.kind == SegmentKind::kMulti) return Relation::kEquivalent;
  if (s1.kind == SegmentKind::kMulti) return Relation::kMoreGeneral;
  if (s2.kind == SegmentKind::kMulti) return Relation::kMoreSpecific;
  if (s1.kind == SegmentKind::kWild && s2.kind == SegmentKind::kWild) return Relation::kEquivalent;
  // A single wildcard matches no trailing slash, nor an empty segment.
  if (s1.kind == SegmentKind::kWild) {
    return s2.text == "/" || s2.text.empty() ? Relation::kDisjoint : Relation::kMoreGeneral;
  }
  if (s2.kind == SegmentKind::kWild) {
    return s1.text == "/" || s1.text.empty() ? Relation::kDisjoint : Relation::kMoreSpecific;
  }
  return s1.text == s2.text ? Relation::kEquivalent : Relation::kDisjoint;
}

Relation comparePaths(const std::vector<Segment>& p1, const std::vector<Segment>& p2) {
  const bool multi1 = p1.back().kind == SegmentKind::kMulti;
  const bool multi2 = p2.back().kind == SegmentKind::kMulti;
  if (p1.size() != p2.size() && !multi1 && !multi2) return Relation::kDisjoint;
  Relation rel = Relation::kEquivalent;
  const std::size_t common = std::min(p1.size(), p2.size());
  for (std::size_t i = 0; i < common; ++i) {
    rel = combine(rel, compareSegments(p1[i], p2[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  if (p1.size() == p2.size()) return rel;
  // The shorter one ends in a wildcard for the rest, more general than whatever the longer one has there.
  if (p1.size() < p2.size() && multi1) return combine(rel, Relation::kMoreGeneral);
  if (p2.size() < p1.size() && multi2) return combine(rel, Relation::kMoreSpecific);
  return Relation::kDisjoint;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Letters, digits and "_", not starting with a digit; any byte of a multi-byte character counts as a letter.
bool validWildcardName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Request paths arrive decoded, so a literal is compared in its decoded form; one with a malformed escape
// stays as written.
std::string decodeLiteral(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) return std::string(raw);
    out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
    i += 2;
  }
  return out;
}

// The first segment of path, which starts with "/", and what follows it; the segment of "/" is "/" itself,
// so that it can match a final "{$}".
std::pair<std::string_view, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash)};
}

// Matches path against segments, putting the wildcards' values in values; returns how many it put there,
// or -1 when the path does not match.
int matchPath(const std::vector<Segment>& segments, std::string_view path, std::span<Field> values) {
  std::size_t count = 0;
  for (const Segment& seg : segments) {
    if (seg.kind == SegmentKind::kMulti) {
      if (path.empty()) return -1;
      if (!seg.text.empty()) values[count++] = {seg.text, path.substr(1)};
      return static_cast<int>(count);
    }
    if (path.empty()) return -1;
    const auto [part, rest] = firstSegment(path);
    if (seg.kind == SegmentKind::kLiteral) {
      if (part != seg.text) return -1;
    } else {
      if (part.empty() || part == "/") return -1;
      values[count++] = {seg.text, part};
    }
    path = rest;
  }
  return path.empty() ? static_cast<int>(count) : -1;
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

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
void appendEscapedPath(std::string_view path, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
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

void redirect(Response& w, const Request& r, std::string_view path) {
  std::string location;
  appendEscapedPath(path, location);
  if (!r.RawQuery().empty()) {
    location.push_back('?');
    location.append(r.RawQuery());
  }
  w.SetHeader("Location", location);
  const bool get = r.Method() == "GET";
  if (get || r.Method() == "HEAD") w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (get) {
    std::string body = "<a href=\"";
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

// Per-thread room for the paths that routing makes up: the cleaned path, and it with a slash added.
struct Scratch {
  std::string cleaned;
  std::string slashed;
  std::string allow;
  std::vector<std::string_view> methods;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

struct Router::Route {
  std::string pattern;
  std::string method;  // empty for every method
  std::vector<Segment> segments;
  Handler* handler = nullptr;
  std::unique_ptr<Handler> owned;
  RouteOptions options;
};

RouteOptions MaxBody(std::size_t bytes) { return RouteOptions{.MaxBody = bytes}; }

const errors::Error& PatternConflict() {
  static const errors::Error err("another pattern matches some of the same requests as specifically");
  return err;
}

const errors::Error& BadPattern() {
  static const errors::Error err("invalid pattern");
  return err;
}

Router::Router() = default;
Router::~Router() = default;

void Router::SetErrorWriter(ErrorWriter writer) { errorWriter_ = std::move(writer); }

errors::Result<> Router::Handle(std::string_view pattern, Handler& handler, RouteOptions options) {
  return add(pattern, handler, nullptr, options);
}

errors::Result<> Router::HandleFunc(std::string_view pattern, HandlerFunc handler, RouteOptions options) {
  auto owned = std::make_unique<FuncHandler>(std::move(handler));
  Handler& ref = *owned;
  return add(pattern, ref, std::move(owned), options);
}

errors::Result<> Router::add(std::string_view pattern, Handler& handler, std::unique_ptr<Handler> owned,
                             RouteOptions options) {
  const std::string context = fmt::format("registering pattern \"{}\"", pattern);
  const auto bad = [&context](std::string what) {
    return errors::Wrap(context, errors::Error(std::move(what), BadPattern()));
  };
  if (pattern.empty()) return bad("empty pattern");

  auto route = std::make_unique<Route>();
  route->pattern = pattern;
  route->handler = &handler;
  route->owned = std::move(owned);
  route->options = options;
  std::string_view rest = pattern;
  if (const std::size_t blank = pattern.find_first_of(" \t"); blank != std::string_view::npos) {
    route->method = pattern.substr(0, blank);
    rest = pattern.substr(blank + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (route->method.empty() || !std::all_of(route->method.begin(), route->method.end(), isTokenChar)) {
      return bad(fmt::format("invalid method \"{}\"", route->method));
    }
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("host/path missing /");
  if (slash != 0) return bad("a host in a pattern is not supported");

  std::size_t wildcards = 0;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" that every segment starts with
    if (rest.empty()) {
      route->segments.push_back({SegmentKind::kMulti, ""});
      break;
    }
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end);
    const std::size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      route->segments.push_back({SegmentKind::kLiteral, decodeLiteral(seg)});
      continue;
    }
    if (brace != 0) return bad("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return bad("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return bad("{$} not at end");
      route->segments.push_back({SegmentKind::kLiteral, "/"});
      break;
    }
    const bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return bad("{...} wildcard not at end");
    if (name.empty()) return bad("empty wildcard");
    if (!validWildcardName(name)) return bad(fmt::format("bad wildcard name \"{}\"", name));
    for (const Segment& s : route->segments) {
      if (s.kind != SegmentKind::kLiteral && s.text == name) {
        return bad(fmt::format("duplicate wildcard name \"{}\"", name));
      }
    }
    if (++wildcards > kMaxWildcards) return bad(fmt::format("more than {} wildcards", kMaxWildcards));
    route->segments.push_back({multi ? SegmentKind::kMulti : SegmentKind::kWild, std::string(name)});
  }

  // The new route goes before the first one that it is more specific than; every route more specific than
  // it is more specific than that one too, and so comes earlier already. The first route that matches a
  // request is then the most specific of those that do.
  std::size_t insertAt = routes_.size();
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& other = *routes_[i];
    const Relation methods = compareMethods(route->method, other.method);
    const Relation rel =
        methods == Relation::kDisjoint ? methods : combine(methods, comparePaths(route->segments, other.segments));
    if (rel == Relation::kEquivalent || rel == Relation::kOverlaps) {
      return errors::Wrap(
          context, errors::Error(fmt::format("conflicts with pattern \"{}\"", other.pattern), PatternConflict()));
    }
    if (rel == Relation::kMoreSpecific && insertAt == routes_.size()) insertAt = i;
  }
  routes_.insert(routes_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(route));
  return {};
}

Router::Match Router::find(std::string_view method, std::string_view path, std::span<Field> values) const {
  for (const auto& route : routes_) {
    if (!methodMatches(route->method, method)) continue;
    if (const int n = matchPath(route->segments, path, values); n >= 0) {
      return {route.get(), static_cast<std::size_t>(n)};
    }
  }
  return {};
}

// Whether m matched all of path, not a part with an unnamed rest beyond it ("/a/" matches "/a/b" only in
// part, but "/a/" in full).
bool Router::exact(const Match& m, std::string_view path) {
  if (m.route == nullptr) return false;
  if (m.route->segments.back().kind != SegmentKind::kMulti) return true;
  if (!path.empty() && path.back() != '/') return false;
  return m.route->segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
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
  const bool trySlashed = !path.ends_with('/');
  for (const auto& route : routes_) {
    if (route->method.empty()) continue;
    if (matchPath(route->segments, path, unused) >= 0 ||
        (trySlashed && matchPath(route->segments, s.slashed, unused) >= 0)) {
      s.methods.push_back(route->method);
      if (route->method == "GET") s.methods.push_back("HEAD");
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
      // The path is copied first: it may live in the scratch space that a nested router reuses.
      return redirect(w, r, std::string(d.location));
    case Decision::kNoRoute:
      if (const std::string_view allow = allowed(r.Path()); !allow.empty()) {
        w.SetHeader("Allow", allow);
        return ServeError(w, r, 405);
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
  return d.kind == Decision::kRoute ? d.match.route->options.MaxBody : std::nullopt;
}

void Router::ServeError(Response& w, const Request& r, int status) const {
  if (errorWriter_) return errorWriter_(w, r, status);
  Error(w, StatusText(status), status);
}

}  // namespace quarn::httpserver
