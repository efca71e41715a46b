#pragma once

// What the programs on this platform (the service, the tenants example) share: their start, and, once their
// handler is built, serving until a stop signal, the stop within a limit, and the end of the process.

#include <chrono>
#include <memory>

#include "internal/config/config.h"
#include "internal/database/pool.h"
#include "internal/httpserver/server.h"

namespace quarn::program {

// What a program has once it has started: its configuration and its pool, both never destroyed (the process
// ends with handler calls possibly still using them).
struct Started {
  std::unique_ptr<const config::Config> cfg;
  std::unique_ptr<database::Pool> db;
};

// Loads the configuration from the environment, opens the pool and applies the migrations in
// /internal/migration (absolute, so that the working directory plays no part; a program's own deployment puts
// its own migrations there). A failure is fatal: "Loading config from environment: %w", "Opening database: %w",
// "Running migrations: %w".
[[nodiscard]] Started Start();
// Start with a pool of other limits.
[[nodiscard]] Started Start(const database::PoolLimits& limits);

// How long the stop waits for requests in flight. Long enough for any request these programs answer, and
// short enough that the whole stop fits in the 10 seconds a container runtime grants by default before it
// kills the process (and well inside an orchestrator's usual 30-second grace period).
inline constexpr std::chrono::seconds kShutdownLimit{8};

// Captures SIGINT and SIGTERM (until then they keep their default effect, so a stop during a long migration is
// immediate), serves with server on a task of its own, and on the first signal logs "Shutting down
// gracefully...", shuts the server down within kShutdownLimit, logs "Server stopped", closes db and ends the
// process with status 0. Failing to capture the signals, to start the task, or to serve is fatal.
//
// The stop waits neither for the serving task (a Serve that the signal overtook may still be looking up the
// listen address, for as long as the resolver likes) nor for handler calls still running after a failed
// shutdown, which use the server, the handler and the pool. None of them is destroyed under those: the process
// ends without running any destructor, static ones included, and the system cuts the connections still open.
[[noreturn]] void ServeUntilStopped(httpserver::Server& server, const config::Config& cfg, database::Pool& db);

}  // namespace quarn::program
