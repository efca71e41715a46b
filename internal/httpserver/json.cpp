// JSON answers, written with Boost.JSON.
#include "internal/httpserver/json.h"

#include <boost/json/serializer.hpp>

namespace quarn::httpserver {
namespace {

// A serializer keeps the stack it grows for nested values, so one per thread, reset for each answer, stops
// allocating once it has seen the deepest document.
boost::json::serializer& threadSerializer() {
  thread_local boost::json::serializer sr;
  return sr;
}

// Moves what sr produces into w's body through a fixed buffer.
void drain(boost::json::serializer& sr, Response& w) {
  char chunk[4096];
  while (!sr.done()) w.Write(sr.read(chunk));
}

}  // namespace

void WriteJSON(Response& w, int status, const boost::json::value& v) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  boost::json::serializer& sr = threadSerializer();
  sr.reset(&v);
  drain(sr, w);
}

void WriteJSONError(Response& w, int status, std::string_view message) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(R"({"error":)");
  boost::json::serializer& sr = threadSerializer();
  sr.reset(boost::json::string_view(message.data(), message.size()));
  drain(sr, w);
  w.Write("}");
}

}  // namespace quarn::httpserver
