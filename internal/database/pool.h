#pragma once

#include <memory>
#include <string_view>

#include "internal/errors/error.h"

namespace quarn::database {

// The database pool handle: at most 20 open connections (a caller that needs one more waits until one is
// released), at most 5 idle, each closed once older than its maximum lifetime. Safe for use from many threads.
class Pool {
 public:
  ~Pool();
  // Closes every idle connection and refuses new work; connections still leased are closed as they return.
  errors::Result<> Close();
  // (the rest of the interface belongs to the database component)
};

// Creates the pool from databaseURL, handed to libpq unchanged, and pings the database once.
// On failure nothing is left open: "opening database: %w" or "pinging database: %w".
[[nodiscard]] errors::Result<std::unique_ptr<Pool>> Open(std::string_view databaseURL);

}  // namespace quarn::database
