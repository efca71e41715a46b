#pragma once

// Declarations private to the httpserver component, shared by its sources, its tests and its fuzz targets.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits a listen address "host:port" at its one colon, or "[host]:port" around the brackets (an IPv6
// literal). Fails when the text has neither form; looks nothing up.
[[nodiscard]] errors::Result<HostPort> splitHostPort(std::string_view address);

namespace detail {

// Where a request's decoded query parameters live; one per connection or thread, reused, so that decoding
// allocates nothing once it has grown to the queries' size.
struct QueryStore {
  std::string text;  // the decoded names and values, back to back
  std::vector<Field> fields;
};

// Decodes rawQuery (the target's text after its first "?") into store as a form's query is decoded, and
// returns its parameters in order, views into store that the next call replaces: pairs are separated by
// "&", a name from its value by the first "="; "+" is a blank and "%XX" the byte XX. A pair holding ";", or
// whose name or value holds a "%" not followed by two hexadecimal digits, is left out; so is an empty one.
std::span<const Field> DecodeQuery(std::string_view rawQuery, QueryStore& store);

// Grows the calling thread's JSON writer to the depths that answers have, so that a thread taking a worker
// over writes its first JSON answers without allocating.
void WarmJSONWriter();

// Runs one connection's exchange, with everything it does to a request (parsing, limits, path extraction, the
// call of handler, the answer's bytes), on the calling thread without a socket. Gives it pieces one after
// another, each in reads of the connection's buffer size, and returns every byte it answered until it ended
// the connection or had nothing more to say.
std::string ServeInProcess(Handler& handler, const std::vector<std::string_view>& pieces);

}  // namespace detail
}  // namespace quarn::httpserver
