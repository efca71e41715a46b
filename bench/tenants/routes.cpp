// The routes of the benchmark's build of the tenants example: the example's own, and GET
// /api/v1/tenants/const, which answers a tenant that is always the same through the same router and JSON
// writer without asking the database. Measured beside GET /api/v1/tenants/{id}, it shows what routing and
// JSON cost on their own.
#include "examples/tenants/routes.h"

#include <utility>

#include "examples/tenants/tenants.h"

namespace quarn::tenants {

errors::Result<std::unique_ptr<httpserver::Router>> ProgramRouter(database::Pool& db) {
  auto router = NewRouter(db);
  if (!router) return router;
  // More specific than "GET /api/v1/tenants/{id}", so it takes this one path.
  auto constant = (*router)->HandleFunc(
      "GET /api/v1/tenants/const",
      [](httpserver::Response& w, const httpserver::Request&) { WriteTenant(w, 200, 1, "tenant 1"); });
  if (!constant) return errors::Wrap("registering the constant route", std::move(constant).error());
  return router;
}

}  // namespace quarn::tenants
