// Route patterns: their parsing, how the requests of two of them relate, and the matching of a path.
#include "internal/httpserver/pattern.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/httpserver/router.h"

namespace quarn::httpserver {
namespace {

// Gives the relation as seen with the two operands swapped. Equivalence, overlap and disjointness
// read the same from both sides, so they come back unchanged.
Relation inverse(Relation r) {
  if (r == Relation::kMoreGeneral) return Relation::kMoreSpecific;
  if (r == Relation::kMoreSpecific) return Relation::kMoreGeneral;
  return r;
}

// The relation of two patterns whose parts relate as r1 and r2.
Relation combine(Relation r1, Relation r2) {
  // A request has to pass both parts, so a single disjoint part makes the whole disjoint. Parts
  // that pull opposite ways overlap: "GET /{x}" against "/b" has the more specific method but the
  // more general path. GET /b matches both, while GET /c and POST /b match one each.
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
      // What is left of r2 is r1 itself, an overlap or a disjoint part, and each of these decides
      // the result alone.
      return r2;
  }
  return Relation::kDisjoint;
}

Relation compareMethods(std::string_view m1, std::string_view m2) {
  // Equality is tested first so that two empty methods come out equivalent, not one more general
  // than the other.
  if (m1 == m2) return Relation::kEquivalent;
  if (m1.empty()) return Relation::kMoreGeneral;
  if (m2.empty()) return Relation::kMoreSpecific;
  // GET matches HEAD too.
  if (m1 == "GET" && m2 == "HEAD") return Relation::kMoreGeneral;
  if (m1 == "HEAD" && m2 == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

Relation compareSegments(const Segment& s1, const Segment& s2) {
  // Wildcard names play no part here: "/{a}" and "/{b}" are equivalent.
  if (s1.kind == SegmentKind::kMulti && s2.kind == SegmentKind::kMulti) return Relation::kEquivalent;
  if (s1.kind == SegmentKind::kMulti) return Relation::kMoreGeneral;
  if (s2.kind == SegmentKind::kMulti) return Relation::kMoreSpecific;
  if (s1.kind == SegmentKind::kWild && s2.kind == SegmentKind::kWild) return Relation::kEquivalent;
  // A single wildcard matches no trailing slash, nor an empty segment.
  if (s1.kind == SegmentKind::kWild) {
    // This has to agree with matchPath, which refuses the same two segments for a single wildcard.
    return s2.text == "/" || s2.text.empty() ? Relation::kDisjoint : Relation::kMoreGeneral;
  }
  if (s2.kind == SegmentKind::kWild) {
    return s1.text == "/" || s1.text.empty() ? Relation::kDisjoint : Relation::kMoreSpecific;
  }
  return s1.text == s2.text ? Relation::kEquivalent : Relation::kDisjoint;
}

Relation comparePaths(const std::vector<Segment>& p1, const std::vector<Segment>& p2) {
  // back() needs at least one segment, which parsePattern ensures: a path it accepts starts with
  // "/" and yields a segment for it.
  const bool multi1 = p1.back().kind == SegmentKind::kMulti;
  const bool multi2 = p2.back().kind == SegmentKind::kMulti;
  if (p1.size() != p2.size() && !multi1 && !multi2) return Relation::kDisjoint;
  Relation rel = Relation::kEquivalent;
  const std::size_t common = std::min(p1.size(), p2.size());
  for (std::size_t i = 0; i < common; ++i) {
    // The result builds up from left to right. For "/a/{x}" against "/{y}/b" the first pair is
    // more specific and the second more general, which gives an overlap, and "/a/b" does match
    // both.
    rel = combine(rel, compareSegments(p1[i], p2[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  if (p1.size() == p2.size()) return rel;
  // The shorter one ends in a wildcard for the rest, more general than whatever the longer one has there.
  if (p1.size() < p2.size() && multi1) return combine(rel, Relation::kMoreGeneral);
  if (p2.size() < p1.size() && multi2) return combine(rel, Relation::kMoreSpecific);
  // The longer pattern ends in a wildcard for the rest but the shorter does not, so the shorter
  // one's paths run out too early: "/a" against "/a/" has nothing in common.
  return Relation::kDisjoint;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Letters, digits and "_", not starting with a digit; any byte of a multi-byte character counts as a letter.
bool validWildcardName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  // The test goes byte by byte. The cast matters where char is signed, as bytes from 0x80 up would
  // be negative there and fail the comparison.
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
    // The length test comes first, so that neither digit is read past the end. The whole literal
    // is returned as written, even if earlier escapes in it were valid.
    if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) return std::string(raw);
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
    i += 2;
  }
  return out;
}

// No empty segment but a final one, and no "." or ".." segment.
bool isCleanPath(std::string_view path) {
  // i stands on a "/" at the start of each round, so path must begin with one. In "/a//b" the
  // second round finds an empty part ending at 3, short of the size 5, and fails; in "/a/" the
  // empty part ends at the size and passes.
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t end = std::min(path.find('/', i + 1), path.size());
    const std::string_view part = path.substr(i + 1, end - i - 1);
    if ((part.empty() && end != path.size()) || part == "." || part == "..") return false;
    i = end;
  }
  return true;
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

}  // namespace

const errors::Error& PatternConflict() {
  static const errors::Error err("another pattern matches some of the same requests as specifically");
  return err;
}

const errors::Error& BadPattern() {
  static const errors::Error err("invalid pattern");
  return err;
}

errors::Result<Pattern> parsePattern(std::string_view text) {
  const auto bad = [](std::string what) { return std::unexpected(errors::Error(std::move(what), BadPattern())); };
  if (text.empty()) return bad("empty pattern");

  Pattern p;
  std::string_view rest = text;
  // The first blank ends the method; without one the whole text is the path. A leading blank
  // therefore gives an empty method and "/a b" the method "/a", and both are refused below.
  if (const std::size_t blank = text.find_first_of(" \t"); blank != std::string_view::npos) {
    p.method = text.substr(0, blank);
    rest = text.substr(blank + 1);
    // min turns npos into the full length, so "GET " leaves an empty rest, which then fails for
    // want of a "/".
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (p.method.empty() || !std::all_of(p.method.begin(), p.method.end(), isTokenChar)) {
      return bad(fmt::format("invalid method \"{}\"", p.method));
    }
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("host/path missing /");
  if (slash != 0) return bad("a host in a pattern is not supported");
  // Every request but CONNECT is cleaned before it is matched (or redirected to its clean path), so such a
  // pattern would be registered and never serve a thing.
  if (!p.method.empty() && p.method != "CONNECT" && !isCleanPath(rest)) {
    return bad("non-CONNECT pattern with unclean path can never match");
  }

  std::size_t wildcards = 0;
  // Each round starts on a "/" and takes the text up to the next one. "/a/{x}/" becomes the
  // literal "a", the wildcard "x" and an unnamed rest.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" that every segment starts with
    if (rest.empty()) {
      p.segments.push_back({SegmentKind::kMulti, ""});
      break;
    }
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end);
    const std::size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Decoding comes after the split at slashes, so an escaped slash does not start a new
      // segment.
      p.segments.push_back({SegmentKind::kLiteral, decodeLiteral(seg)});
      continue;
    }
    if (brace != 0) return bad("bad wildcard segment (must start with '{')");
    // This also refuses a lone "{", so the segment has at least two characters when 2 is taken
    // from its size.
    if (seg.back() != '}') return bad("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return bad("{$} not at end");
      p.segments.push_back({SegmentKind::kLiteral, "/"});
      break;
    }
    const bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return bad("{...} wildcard not at end");
    if (name.empty()) return bad("empty wildcard");
    if (!validWildcardName(name)) return bad(fmt::format("bad wildcard name \"{}\"", name));
    // Literals are skipped because their text is no name: "/x/{x}" is allowed.
    for (const Segment& s : p.segments) {
      if (s.kind != SegmentKind::kLiteral && s.text == name) {
        return bad(fmt::format("duplicate wildcard name \"{}\"", name));
      }
    }
    // The sixteenth wildcard passes and the seventeenth fails. matchPath relies on this limit,
    // since it writes to values without checking for room. The unnamed rest is not counted, as it
    // stores no value.
    if (++wildcards > kMaxWildcards) return bad(fmt::format("more than {} wildcards", kMaxWildcards));
    p.segments.push_back({multi ? SegmentKind::kMulti : SegmentKind::kWild, std::string(name)});
  }

  return p;
}

Relation comparePatterns(const Pattern& p1, const Pattern& p2) {
  const Relation methods = compareMethods(p1.method, p2.method);
  return methods == Relation::kDisjoint ? methods : combine(methods, comparePaths(p1.segments, p2.segments));
}

int matchPath(const std::vector<Segment>& segments, std::string_view path, std::span<Field> values) {
  std::size_t count = 0;
  for (const Segment& seg : segments) {
    if (seg.kind == SegmentKind::kMulti) {
      // The rest needs at least its "/", so "/a/" does not match "/a".
      if (path.empty()) return -1;
      // The leading "/" is dropped: "/f/{r...}" yields "x/y" for "/f/x/y" and an empty value for
      // "/f/".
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
  // Any path left over means no match: "/a/{x}" leaves "/" of "/a/b/". Values may already have
  // been written when -1 is returned, so they count only on success.
  return path.empty() ? static_cast<int>(count) : -1;
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  // Keep this in step with compareMethods, which ranks GET above HEAD for the same reason. It
  // works one way only: a HEAD route does not take GET.
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

bool matchesExactly(const std::vector<Segment>& segments, std::string_view path) {
  // Without a wildcard for the rest, matchPath succeeds only when the path is used up.
  if (segments.back().kind != SegmentKind::kMulti) return true;
  if (!path.empty() && path.back() != '/') return false;
  // An exact match has one slash per segment and nothing after the last. "/a/" has two segments,
  // so "/a/" with two slashes is exact and "/a/b/" with three is not.
  return segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace quarn::httpserver
