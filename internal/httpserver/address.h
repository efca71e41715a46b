#pragma once

// Where the server listens: the listen address taken apart, its port and host looked up.

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "internal/errors/error.h"

namespace quarn::httpserver {

struct ListenTarget {
  bool everyAddress = true;  // IPv6 and IPv4 where possible; otherwise address holds the one to listen on
  sockaddr_storage address{};
  socklen_t addressSize = 0;
  std::uint16_t port = 0;
};

// Resolves "host:port" (see splitHostPort) to the one endpoint to listen on. A port may be a service name; a
// host name is looked up, and its IPv4 address preferred.
[[nodiscard]] errors::Result<ListenTarget> resolveListenAddress(const std::string& address);

}  // namespace quarn::httpserver
