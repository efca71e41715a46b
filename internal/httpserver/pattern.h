#pragma once

// Private to the httpserver component: route patterns, how the requests of two of them relate, and the
// matching of a path.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {

// Path values are kept on the stack while a request is routed, so a pattern has at most this many.
inline constexpr std::size_t kMaxWildcards = 16;

enum class SegmentKind : std::uint8_t { kLiteral, kWild, kMulti };

// A literal segment's text ("/" for a final "{$}", which matches the trailing slash), or a wildcard's name
// ("" for the unnamed rest that a final "/" stands for).
struct Segment {
  SegmentKind kind;
  std::string text;
};

struct Pattern {
  std::string method;  // empty for every method
  std::vector<Segment> segments;
};

// How the requests that one pattern matches relate to those of another.
enum class Relation : std::uint8_t { kEquivalent, kMoreGeneral, kMoreSpecific, kOverlaps, kDisjoint };

// Parses "[METHOD ]/PATH"; fails with an error whose cause is BadPattern().
[[nodiscard]] errors::Result<Pattern> parsePattern(std::string_view text);

// How the requests of p1 relate to those of p2, methods and paths together.
Relation comparePatterns(const Pattern& p1, const Pattern& p2);

// Whether a pattern with routeMethod takes a request with method.
bool methodMatches(std::string_view routeMethod, std::string_view method);

// Matches path against segments, putting the wildcards' values in values, which has room for
// kMaxWildcards; returns how many it put there, or -1 when the path does not match.
int matchPath(const std::vector<Segment>& segments, std::string_view path, std::span<Field> values);

// Whether segments, which match path, match all of it rather than a part with an unnamed rest beyond it
// ("/a/" matches "/a/" in full, "/a/b" only in part).
bool matchesExactly(const std::vector<Segment>& segments, std::string_view path);

}  // namespace quarn::httpserver
