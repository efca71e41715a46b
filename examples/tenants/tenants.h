#pragma once

// The tenants API on the platform's router: create, list, read and delete tenants kept in PostgreSQL.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/database/pool.h"
#include "internal/errors/error.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"

namespace quarn::tenants {

// The largest body that POST /api/v1/tenants reads; a longer one is answered with 413.
inline constexpr std::size_t kMaxBody = 64 << 10;
// How long the statements of one request may take, from when the handler starts them: a database that stops
// answering gets 503 after this, instead of holding the client and a thread for ever.
inline constexpr std::chrono::milliseconds kQueryLimit{5000};

// The program's pool: the platform's limits, with up to 8 statements of one worker's calls in flight on one
// connection. Every statement of the API is a short one with a time limit, which is what such a pipeline suits
// (see database::Pool).
inline constexpr database::PoolLimits kPoolLimits{.MaxPipelined = 8};

// A router with the program's routes, every error of which is answered as {"error":"..."} with
// "Content-Type: application/json":
//   GET /health                 {"status":"ok"}
//   POST /api/v1/tenants        {"name":"..."} (application/json, at most kMaxBody) -> 201 {"id":N,"name":"..."}
//   GET /api/v1/tenants         ?limit=1..500 (default 50)&after=ID (default 0) -> 200 {"tenants":[...]}
//   GET /api/v1/tenants/{id}    -> 200 the tenant, or 404
//   DELETE /api/v1/tenants/{id} -> 204, or 404
// HEAD is served as GET, another method on a known path gets 405 with "Allow", and an unknown path the
// standard plain-text 404. Every statement runs on db with queryLimit as its time limit; a database that
// cannot be reached, or does not answer in time, gets 503. Fails only when a route cannot be registered.
[[nodiscard]] errors::Result<std::unique_ptr<httpserver::Router>> NewRouter(
    database::Pool& db, std::chrono::milliseconds queryLimit = kQueryLimit);

// Answers with status and {"id":id,"name":name}, the form of one tenant in every answer.
void WriteTenant(httpserver::Response& w, int status, std::int64_t id, std::string_view name);

// Answers with status and {"error":message}: the program's form of every error.
void WriteError(httpserver::Response& w, int status, std::string_view message);

}  // namespace quarn::tenants
