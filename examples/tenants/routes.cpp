// The program's routes: the tenants API and nothing else.
#include "examples/tenants/routes.h"

#include "examples/tenants/tenants.h"

namespace quarn::tenants {

errors::Result<std::unique_ptr<httpserver::Router>> ProgramRouter(database::Pool& db) { return NewRouter(db); }

}  // namespace quarn::tenants
