#pragma once

// The router that the program serves, made once the database is ready. The program's own definition
// (routes.cpp) serves the tenants API; the benchmark's build of the same entry point links another one that
// adds a route of its own (bench/tenants/routes.cpp), so that the program itself never has it.

#include <memory>

#include "internal/database/pool.h"
#include "internal/errors/error.h"
#include "internal/httpserver/router.h"

namespace quarn::tenants {

// The routes over db; fails only when a route cannot be registered.
[[nodiscard]] errors::Result<std::unique_ptr<httpserver::Router>> ProgramRouter(database::Pool& db);

}  // namespace quarn::tenants
