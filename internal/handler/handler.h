#pragma once

#include <memory>

#include "internal/database/pool.h"
#include "internal/httpserver/server.h"

namespace quarn::handler {

// The service's only handler: "/health" and "/api/v1/dashboard" with fixed JSON documents, 404 otherwise.
class Handler final : public httpserver::Handler {
 public:
  explicit Handler(database::Pool& db) : db_(db) {}
  void ServeHTTP(httpserver::Response& w, const httpserver::Request& r) override;

 private:
  [[maybe_unused]] database::Pool& db_;  // not owned, never used: the answers are constants
};

// Logs "Handler routes registered" and returns a handler holding db. Cannot fail.
std::unique_ptr<Handler> New(database::Pool& db);

}  // namespace quarn::handler
