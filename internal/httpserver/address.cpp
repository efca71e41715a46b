// Where the server listens: the listen address taken apart, its port and host looked up.
#include "internal/httpserver/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "internal/httpserver/detail.h"

namespace quarn::httpserver {

// Turns the text "host:port" into a single ListenTarget, or an Error saying which part was wrong.
// resolveListenAddress drives it: the text is split, the port resolved, then the host, and the
// first failure ends the work, so a bad port is reported before any host lookup. An empty host
// leaves the target at its default, every address. Otherwise setAddress copies in the address
// found and adds the port, which the host lookups never see.
errors::Result<HostPort> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6, "80".
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected(errors::Error("missing ']' in address"));
    // Must come before the next check, which reads the character after ']' and would otherwise
    // read past the end.
    if (close + 1 == address.size()) return std::unexpected(errors::Error("missing port in address"));
    if (address[close + 1] != ':') return std::unexpected(errors::Error("unexpected text after ']' in address"));
    const std::string_view host = address.substr(1, close - 1);
    const std::string_view port = address.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected(errors::Error("unexpected bracket in address"));
    }
    return HostPort{std::string(host), std::string(port)};
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(errors::Error("missing port in address"));
  const std::string_view host = address.substr(0, colon);
  // Splitting at the last colon leaves any earlier one in the host. "::1:80" is refused here, as
  // an IPv6 literal needs brackets to tell its colons from the port's.
  if (host.find(':') != std::string_view::npos) return std::unexpected(errors::Error("too many colons in address"));
  if (address.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(errors::Error("unexpected bracket in address"));
  }
  // Either part may be empty: ":8080" gives an empty host and "localhost:" an empty port.
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

namespace {

errors::Result<std::uint16_t> resolvePort(const std::string& port) {
  if (port.empty()) return 0;  // any free port, as with "0"
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // "65536" parses but is out of range, while a number too big for unsigned is caught through
    // ec.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected(errors::Error(fmt::format("invalid port {}", port)));
    }
    return static_cast<std::uint16_t>(value);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // Not all digits, so a service name: with no host given, the lookup serves only to fill in the
  // port of the addresses returned.
  if (getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(errors::Error(fmt::format("unknown port {}", port)));
  }
  std::uint16_t value = 0;
  if (found->ai_family == AF_INET) {
    value = ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port);
  } else if (found->ai_family == AF_INET6) {
    value = ntohs(reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_port);
  }
  freeaddrinfo(found);
  return value;
}

// A host name is looked up only when it could be one, so that text such as " 127.0.0.1" fails at once
// instead of being sent to a resolver.
bool plausibleHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Copies the address, so the caller may free the lookup's list afterwards. The port is written
// after the copy, which would overwrite it; any family but AF_INET is taken as IPv6.
void setAddress(ListenTarget& target, const sockaddr* address, socklen_t size, std::uint16_t port) {
  target.everyAddress = false;
  std::memcpy(&target.address, address, size);
  target.addressSize = size;
  if (address->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&target.address)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&target.address)->sin6_port = htons(port);
  }
}

}  // namespace

errors::Result<ListenTarget> resolveListenAddress(const std::string& address) {
  auto parts = splitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto port = resolvePort(parts->port);
  if (!port) return std::unexpected(port.error());
  ListenTarget target;
  target.port = *port;
  if (parts->host.empty()) return target;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only literals are accepted in this first attempt, so no name goes to a resolver yet.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* literal = nullptr;
  // Dotted quads strictly (getaddrinfo would also take "127.1"); IPv6 literals with their zone, if any.
  in_addr v4{};
  const bool numeric = parts->host.find(':') != std::string::npos
                           ? getaddrinfo(parts->host.c_str(), nullptr, &hints, &literal) == 0
                           : inet_pton(AF_INET, parts->host.c_str(), &v4) == 1 &&
                                 getaddrinfo(parts->host.c_str(), nullptr, &hints, &literal) == 0;
  if (numeric && literal != nullptr) {
    // The unspecified address, of either family, stands for every local address, IPv6 ones included.
    const bool unspecified =
        literal->ai_family == AF_INET
            ? reinterpret_cast<const sockaddr_in*>(literal->ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY)
            : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(literal->ai_addr)->sin6_addr);
    if (!unspecified) setAddress(target, literal->ai_addr, literal->ai_addrlen, *port);
    freeaddrinfo(literal);
    return target;
  }
  // A malformed IPv6 literal such as "::zz" also ends here, since a colon cannot be in a host
  // name.
  if (!plausibleHostName(parts->host)) {
    return std::unexpected(errors::Error(fmt::format("lookup {}: no such host", parts->host)));
  }
  // Drops the literals-only flag; family and socket type stay as set.
  hints.ai_flags = 0;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(parts->host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return std::unexpected(errors::Error(fmt::format("lookup {}: {}", parts->host, gai_strerror(rc))));
  }
  // One listening socket only: an IPv4 address when the name has one, as most clients try that first.
  const addrinfo* chosen = found;
  // From an IPv6 address followed by two IPv4 ones, the first IPv4 one is taken; with no IPv4 at
  // all, the list's first entry stands.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  // Has to precede freeaddrinfo, because chosen points into the list.
  setAddress(target, chosen->ai_addr, chosen->ai_addrlen, *port);
  freeaddrinfo(found);
  return target;
}

}  // namespace quarn::httpserver
