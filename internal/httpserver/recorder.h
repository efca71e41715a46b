#pragma once

// Runs a handler on a request built from strings and records its answer, with no socket and no server.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {

// A request as a test writes it.
struct TestRequest {
  std::string Method = "GET";
  // Origin form ("/a%20b?x=1") or absolute form ("http://example.com/a"), as a client sends it.
  std::string Target = "/";
  std::vector<std::pair<std::string, std::string>> Headers = {};  // in order, as sent
  std::string Body = {};
  std::string RemoteAddr = "192.0.2.1:1234";
  // The host when neither the target nor a "Host" field names one.
  std::string Host = "example.com";
  bool HTTP10 = false;
};

// What a handler answered, as it wrote it.
struct Recorded {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // canonical names, in the order set
  std::string Body;  // as written, also for HEAD, 204 and 304, which the server sends without one

  // The value of the first field with this name (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// Runs handler on request as the server would: the target split into its decoded path and its query, the
// fields in order, the body given to the handler only when its BodyLimit asks for one, and a body over that
// limit answered through its ServeError with 413 instead. Fails when the target is no request target or
// holds a malformed escape in its path, which the server refuses with 400 before any handler sees it.
[[nodiscard]] errors::Result<Recorded> Record(Handler& handler, const TestRequest& request);

}  // namespace quarn::httpserver
