#include "examples/tenants/tenants.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "examples/tenants/input.h"
#include "internal/httpserver/json.h"

namespace quarn::tenants {
namespace {

using httpserver::Request;
using httpserver::Response;

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 500;
constexpr std::string_view kHealthDocument = R"({"status":"ok"})";

// What every route needs: the pool, and the time its statements get.
struct API {
  database::Pool* db;
  std::chrono::milliseconds queryLimit;

  database::Deadline deadline() const { return std::chrono::steady_clock::now() + queryLimit; }
};

// A database that cannot be reached, that refuses service (connections, resources, shutdown: SQLSTATE
// classes 08, 53 and 57) or that does not answer in time is a 503, which goes away once the database is back;
// every other error is the program's own fault, a 500.
void writeDatabaseError(Response& w, const errors::Error& err) {
  const std::string_view state = database::SqlState(err);
  const std::string_view stateClass = state.substr(0, 2);
  if (state.empty() || stateClass == "08" || stateClass == "53" || stateClass == "57") {
    return WriteError(w, 503, "database unavailable");
  }
  WriteError(w, 500, "internal error");
}

void health(Response& w, const Request&) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(kHealthDocument);
}

void createTenant(const API& api, Response& w, const Request& r) {
  if (!isJSONMediaType(r.Header("Content-Type"))) {
    return WriteError(w, 415, "content type must be application/json");
  }
  // Small bodies are parsed without touching the heap.
  unsigned char buffer[2048];
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  boost::json::error_code ec;
  const std::string_view body = r.Body();
  // The parser refuses text that is not valid UTF-8 and \u escapes that are lone surrogates.
  const boost::json::value doc = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec, &resource);
  if (ec || !doc.is_object()) return WriteError(w, 400, "body must be a JSON object");
  const boost::json::value* name = doc.get_object().if_contains("name");
  if (name == nullptr || !name->is_string()) return WriteError(w, 400, "name must be a string");
  const std::string_view text(name->get_string().data(), name->get_string().size());
  if (const std::optional<std::string_view> problem = nameProblem(text)) return WriteError(w, 400, *problem);

  const auto row =
      api.db->QueryRow(api.deadline(), "INSERT INTO tenants (name) VALUES ($1) RETURNING id, name", {text});
  if (!row) {
    if (database::SqlState(row.error()) == database::kUniqueViolation) {
      return WriteError(w, 409, "a tenant with this name exists");
    }
    return writeDatabaseError(w, row.error());
  }
  const auto id = row->Int64(0);
  const auto stored = row->Text(1);
  if (!id || !stored) return WriteError(w, 500, "internal error");
  WriteTenant(w, 201, *id, *stored);
}

// The query parameter name as a number: fallback when it is absent, nullopt when it is given but no plain
// decimal number in [low, high].
std::optional<std::int64_t> queryNumber(const Request& r, std::string_view name, std::int64_t fallback,
                                        std::int64_t low, std::int64_t high) {
  if (!r.HasQuery(name)) return fallback;
  const std::optional<std::int64_t> n = parseDecimal(r.QueryValue(name));
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

void listTenants(const API& api, Response& w, const Request& r) {
  // A pair that the decoding left out (a bad escape, a ";") might have been the limit or the start: what the
  // client meant is unknown.
  if (r.Query().size() != queryPairs(r.RawQuery())) return WriteError(w, 400, "malformed query");
  const std::optional<std::int64_t> limit = queryNumber(r, "limit", kDefaultLimit, 1, kMaxLimit);
  if (!limit) return WriteError(w, 400, "limit must be an integer from 1 to 500");
  const std::optional<std::int64_t> after = queryNumber(r, "after", 0, 0, INT64_MAX);
  if (!after) return WriteError(w, 400, "after must be a non-negative integer");

  const auto rows = api.db->Query(api.deadline(), "SELECT id, name FROM tenants WHERE id > $1 ORDER BY id LIMIT $2",
                                  {*after, *limit});
  if (!rows) return writeDatabaseError(w, rows.error());

  boost::json::monotonic_resource resource;
  boost::json::value doc(boost::json::object_kind, &resource);
  boost::json::array& list = doc.get_object()["tenants"].emplace_array();
  list.reserve(static_cast<std::size_t>(rows->Size()));
  for (const database::Row row : *rows) {
    const auto id = row.Int64(0);
    const auto name = row.Text(1);
    if (!id || !name) return WriteError(w, 500, "internal error");
    boost::json::object& tenant = list.emplace_back(boost::json::object_kind).get_object();
    tenant.emplace("id", *id);
    tenant.emplace("name", boost::json::string_view(name->data(), name->size()));
  }
  httpserver::WriteJSON(w, 200, doc);
}

void getTenant(const API& api, Response& w, const Request& r) {
  const std::optional<std::int64_t> id = parsePositiveID(r.PathValue("id"));
  if (!id) return WriteError(w, 400, "id must be a positive integer");
  const auto row = api.db->QueryRow(api.deadline(), "SELECT id, name FROM tenants WHERE id = $1", {*id});
  if (!row) {
    if (row.error().Is(database::NoRows())) return WriteError(w, 404, "tenant not found");
    return writeDatabaseError(w, row.error());
  }
  const auto name = row->Text(1);
  if (!name) return WriteError(w, 500, "internal error");
  WriteTenant(w, 200, *id, *name);
}

void deleteTenant(const API& api, Response& w, const Request& r) {
  const std::optional<std::int64_t> id = parsePositiveID(r.PathValue("id"));
  if (!id) return WriteError(w, 400, "id must be a positive integer");
  const auto deleted = api.db->Query(api.deadline(), "DELETE FROM tenants WHERE id = $1", {*id});
  if (!deleted) return writeDatabaseError(w, deleted.error());
  if (deleted->RowsAffected() == 0) return WriteError(w, 404, "tenant not found");
  w.WriteHeader(204);
}

// The router's own answers (405, and 413 for a body over the limit) in the program's error form.
void writeRouterError(Response& w, const Request&, int status) {
  if (status == 413) return WriteError(w, 413, "body larger than 65536 bytes");
  if (status == 405) return WriteError(w, 405, "method not allowed");
  WriteError(w, status, httpserver::StatusText(status));
}

}  // namespace

void WriteTenant(Response& w, int status, std::int64_t id, std::string_view name) {
  // Room for the longest name, 200 code points of 4 bytes, so that no answer touches the heap here.
  unsigned char buffer[2048];
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  boost::json::value tenant(boost::json::object_kind, &resource);
  boost::json::object& fields = tenant.get_object();
  fields.reserve(2);
  fields.emplace("id", id);
  fields.emplace("name", boost::json::string_view(name.data(), name.size()));
  httpserver::WriteJSON(w, status, tenant);
}

void WriteError(Response& w, int status, std::string_view message) { httpserver::WriteJSONError(w, status, message); }

errors::Result<std::unique_ptr<httpserver::Router>> NewRouter(database::Pool& db,
                                                              std::chrono::milliseconds queryLimit) {
  auto router = std::make_unique<httpserver::Router>();
  router->SetErrorWriter(writeRouterError);
  const API api{&db, queryLimit};
  const auto route = [&api](auto serve) { return [api, serve](Response& w, const Request& r) { serve(api, w, r); }; };
  struct Route {
    std::string_view pattern;
    httpserver::HandlerFunc serve;
    httpserver::RouteOptions options = {};
  };
  const Route routes[] = {
      {"GET /health", health},
      {"POST /api/v1/tenants", route(createTenant), httpserver::MaxBody(kMaxBody)},
      {"GET /api/v1/tenants", route(listTenants)},
      {"GET /api/v1/tenants/{id}", route(getTenant)},
      {"DELETE /api/v1/tenants/{id}", route(deleteTenant)},
  };
  for (const Route& r : routes) {
    if (auto registered = router->HandleFunc(r.pattern, r.serve, r.options); !registered) {
      return errors::Wrap("registering the tenants routes", std::move(registered).error());
    }
  }
  return router;
}
}  // namespace quarn::tenants
