// JSON answers, written with Boost.JSON.
#include "internal/httpserver/json.h"

#include <boost/json/serializer.hpp>
#include <cmath>
#include <vector>

#include "internal/httpserver/detail.h"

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

bool isNonFinite(const boost::json::value& v) { return v.is_double() && !std::isfinite(v.get_double()); }

// Whether v holds a number that JSON cannot write (an infinity or NaN), which this Boost.JSON writes as the
// bare words "Infinity" and "NaN" that no JSON parser takes. Walks with a stack of its own, kept per thread,
// so that a deep document costs no call depth and a warm thread no allocation.
std::vector<const boost::json::value*>& threadWalkStack() {
  thread_local std::vector<const boost::json::value*> stack;
  return stack;
}

bool holdsNonFinite(const boost::json::value& v) {
  std::vector<const boost::json::value*>& stack = threadWalkStack();
  stack.assign(1, &v);
  while (!stack.empty()) {
    const boost::json::value* at = stack.back();
    stack.pop_back();
    if (isNonFinite(*at)) return true;
    if (const boost::json::array* a = at->if_array()) {
      for (const boost::json::value& e : *a) stack.push_back(&e);
    } else if (const boost::json::object* o = at->if_object()) {
      for (const auto& member : *o) stack.push_back(&member.value());
    }
  }
  return false;
}

// Sets every number in v that JSON cannot write to null, as a browser's JSON.stringify does.
void nullNonFinite(boost::json::value& v) {
  std::vector<boost::json::value*> stack{&v};
  while (!stack.empty()) {
    boost::json::value* at = stack.back();
    stack.pop_back();
    if (isNonFinite(*at)) {
      *at = nullptr;
    } else if (boost::json::array* a = at->if_array()) {
      for (boost::json::value& e : *a) stack.push_back(&e);
    } else if (boost::json::object* o = at->if_object()) {
      for (auto& member : *o) stack.push_back(&member.value());
    }
  }
}

}  // namespace

void detail::WarmJSONWriter() {
  // Documents up to this deep, or with this many values side by side, are then written without allocating.
  constexpr int kDepth = 32;
  threadWalkStack().reserve(4 * kDepth);
  boost::json::value doc = boost::json::array{};
  for (int i = 0; i < kDepth; ++i) doc = boost::json::object{{"a", std::move(doc)}, {"b", boost::json::array{1, 2}}};
  boost::json::serializer& sr = threadSerializer();
  sr.reset(&doc);
  char chunk[4096];
  while (!sr.done()) (void)sr.read(chunk);
  (void)holdsNonFinite(doc);
}

void WriteJSON(Response& w, int status, const boost::json::value& v) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  boost::json::serializer& sr = threadSerializer();
  if (holdsNonFinite(v)) {
    // Rare enough that the copy's allocations do not matter.
    boost::json::value cleaned = v;
    nullNonFinite(cleaned);
    sr.reset(&cleaned);
    return drain(sr, w);
  }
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
