#include "internal/program/program.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "internal/database/migrate.h"
#include "internal/logging/log.h"
#include "internal/stopsignal/stopsignal.h"

namespace quarn::program {

Started Start() { return Start(database::PoolLimits{}); }

Started Start(const database::PoolLimits& limits) {
  auto loaded = config::LoadFromEnv();
  if (!loaded) logging::Fatal("Loading config from environment: " + loaded.error().Text());
  auto opened = database::Open((*loaded)->Database.URL, limits);
  if (!opened) logging::Fatal("Opening database: " + opened.error().Text());
  Started started{std::move(*loaded), std::move(*opened)};
  if (auto migrated = database::Migrate(*started.db, "/internal/migration"); !migrated) {
    logging::Fatal("Running migrations: " + migrated.error().Text());
  }
  return started;
}

void ServeUntilStopped(httpserver::Server& server, const config::Config& cfg, database::Pool& db) {
  auto stop = stopsignal::Capture();
  if (!stop) logging::Fatal("Capturing signals: " + stop.error().Text());

  // The serving task is detached: the process may end while it still runs.
  try {
    std::thread([server = &server, host = cfg.Server.Host, port = cfg.Server.Port] {
      logging::Info(fmt::format("Starting server on {}:{}", host, port));
      if (auto result = server->Serve(); !result && !result.error().Is(httpserver::ServerClosed())) {
        logging::Fatal("HTTP server failed: " + result.error().Text());
      }
    }).detach();
  } catch (const std::system_error& e) {
    logging::Fatal(fmt::format("Starting the serving task: {}", e.what()));
  }

  stopsignal::Wait(*stop);
  logging::Info("Shutting down gracefully...");

  // The deadline is a plain point in time: there is nothing to release.
  const auto shut = server.Shutdown(std::chrono::steady_clock::now() + kShutdownLimit);
  if (!shut) logging::Info("HTTP server shutdown failed: " + shut.error().Text());
  logging::Info("Server stopped");

  (void)db.Close();

  // The log is written line by line, so there is nothing left to flush but stdio.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quarn::program
