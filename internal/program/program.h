#pragma once

// What the programs on this platform (the service, the tenants example) do once their handler is built: serve
// until a stop signal, stop within a limit, and end the process.

#include <chrono>

#include "internal/config/config.h"
#include "internal/database/pool.h"
#include "internal/httpserver/server.h"

namespace quarn::program {

// Captures SIGINT and SIGTERM (until then they keep their default effect, so a stop during a long migration is
// immediate), serves with server on a task of its own, and on the first signal logs "Shutting down
// gracefully...", shuts the server down within shutdownLimit, logs "Server stopped", closes db and ends the
// process with status 0. Failing to capture the signals, to start the task, or to serve is fatal.
//
// The stop waits neither for the serving task (a Serve that the signal overtook may still be looking up the
// listen address, for as long as the resolver likes) nor for handler calls still running after a failed
// shutdown, which use the server, the handler and the pool. None of them is destroyed under those: the process
// ends without running any destructor, static ones included, and the system cuts the connections still open.
[[noreturn]] void ServeUntilStopped(httpserver::Server& server, const config::Config& cfg, database::Pool& db,
                                    std::chrono::seconds shutdownLimit);

}  // namespace quarn::program
