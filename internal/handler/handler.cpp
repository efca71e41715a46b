/*
 * Maps two exact paths to constant JSON documents and answers any other path with the server's
 * not-found reply. The request's method and body are never looked at, and the database is not
 * queried.
 */
#include "internal/handler/handler.h"

#include <string_view>

#include "internal/logging/log.h"

namespace quarn::handler {
namespace {

// Stored byte for byte, so that member order and spacing never vary between answers.
constexpr std::string_view kHealthDocument = R"({"status":"ok"})";
// handler_test.cpp holds its own copy of this text, so a change here needs the same change there.
constexpr std::string_view kDashboardDocument =
    R"({"tenants":[],"applications":[],"databases":[],"is_system_administrator":false,"selected_tenant":""})";

}  // namespace

void Handler::ServeHTTP(httpserver::Response& w, const httpserver::Request& r) {
  const std::string_view path = r.Path();
  std::string_view document;
  if (path == "/health") {
    document = kHealthDocument;
  } else if (path == "/api/v1/dashboard") {
    document = kDashboardDocument;
  } else {
    httpserver::NotFound(w);
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(document);
}

std::unique_ptr<Handler> New(database::Pool& db) {
  logging::Info("Handler routes registered");
  return std::make_unique<Handler>(db);
}

}  // namespace quarn::handler
