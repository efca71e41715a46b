// What a handler reads of a request: its query, header fields and path values, and the query's decoding.
#include <boost/beast/core/string.hpp>

#include "internal/httpserver/detail.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the decoded form of part to out; false, with out as it was, when an escape is malformed.
bool decodeComponent(std::string_view part, std::string& out) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else if (i + 2 < part.size() && hexValue(part[i + 1]) >= 0 && hexValue(part[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2])));
      i += 2;
    } else {
      out.resize(start);
      return false;
    }
  }
  return true;
}

const Field* findFirst(std::span<const Field> fields, std::string_view name, bool ignoreCase) {
  for (const Field& f : fields) {
    if (ignoreCase ? boost::beast::iequals(f.Name, name) : f.Name == name) return &f;
  }
  return nullptr;
}

}  // namespace

const Field* Values::next(const Field* from, const Field* end, std::string_view name, bool ignoreCase) {
  for (; from != end; ++from) {
    if (ignoreCase ? boost::beast::iequals(from->Name, name) : from->Name == name) return from;
  }
  return end;
}

std::string_view Request::QueryValue(std::string_view name) const {
  const Field* f = findFirst(query_, name, false);
  return f == nullptr ? std::string_view() : f->Value;
}

bool Request::HasQuery(std::string_view name) const { return findFirst(query_, name, false) != nullptr; }

std::string_view Request::Header(std::string_view name) const {
  const Field* f = findFirst(fields_, name, true);
  return f == nullptr ? std::string_view() : f->Value;
}

std::string_view Request::Proto() const { return protoMajor_ == 1 && protoMinor_ == 0 ? "HTTP/1.0" : "HTTP/1.1"; }

std::string_view Request::PathValue(std::string_view name) const {
  const Field* f = findFirst(pathValues_, name, false);
  return f == nullptr ? std::string_view() : f->Value;
}

namespace detail {

std::span<const Field> DecodeQuery(std::string_view rawQuery, QueryStore& store) {
  store.fields.clear();
  store.text.clear();
  // Decoding never lengthens a text, so with this much room no append moves what the views point at.
  store.text.reserve(rawQuery.size());
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A ";" once separated pairs too; a pair holding one is dropped rather than split, so that a server and
    // a proxy in front of it cannot see different parameters.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawName = pair.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    const std::size_t nameStart = store.text.size();
    if (!decodeComponent(rawName, store.text)) continue;
    const std::size_t valueStart = store.text.size();
    if (!decodeComponent(rawValue, store.text)) {
      store.text.resize(nameStart);
      continue;
    }
    const std::string_view text = store.text;
    store.fields.push_back(
        {text.substr(nameStart, valueStart - nameStart), text.substr(valueStart, text.size() - valueStart)});
  }
  return store.fields;
}

}  // namespace detail
}  // namespace quarn::httpserver
