// Drives the split of listen addresses with arbitrary text. A split must give back the text it came from
// ("host:port", or "[host]:port" for an IPv6 literal), and a text is refused only when it has neither form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/httpserver/detail.h"

namespace {

[[noreturn]] void fail(const char* rule, std::string_view address) {
  std::fprintf(stderr, "splitHostPort broke a rule: %s\naddress: \"%.*s\"\n", rule, static_cast<int>(address.size()),
               address.data());
  std::abort();
}

bool hasBracket(std::string_view s) { return s.find_first_of("[]") != std::string_view::npos; }

// Whether address has one of the two forms, decided from the forms themselves.
bool splittable(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    return close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':' &&
           !hasBracket(address.substr(1, close - 1)) && !hasBracket(address.substr(close + 2));
  }
  std::size_t colons = 0;
  for (const char c : address) colons += c == ':';
  return colons == 1 && !hasBracket(address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const auto split = quarn::httpserver::splitHostPort(address);
  if (!split) {
    if (splittable(address)) fail("a well-formed address was refused", address);
    if (split.error().Text().empty()) fail("a refusal without a reason", address);
    return 0;
  }
  if (!splittable(address)) fail("a malformed address was split", address);
  if (hasBracket(split->host) || hasBracket(split->port)) fail("a bracket is left in a part", address);
  const std::string joined =
      address.starts_with('[') ? "[" + split->host + "]:" + split->port : split->host + ":" + split->port;
  if (joined != address) fail("the parts do not make up the address", address);
  if (!address.starts_with('[') && split->host.find(':') != std::string::npos)
    fail("a colon in an unbracketed host", address);
  return 0;
}
