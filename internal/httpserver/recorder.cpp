// Runs a handler on a request built from strings and records its answer, with no socket and no server.
#include "internal/httpserver/recorder.h"

#include <boost/beast/core/string.hpp>

#include "internal/httpserver/answer.h"
#include "internal/httpserver/detail.h"
#include "internal/httpserver/request_parser.h"

namespace quarn::httpserver {

using detail::Access;

// Scans from the front and copies the value out, so the result does not depend on this record. A
// field that is present but empty gives an empty string, distinct from nullopt.
std::optional<std::string> Recorded::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

errors::Result<Recorded> Record(Handler& handler, const TestRequest& request) {
  std::string scratch;
  const bool connect = request.Method == "CONNECT";
  // When the path holds an escape, target->path is a view of scratch, so scratch must stay
  // unchanged for as long as r is in use.
  const std::optional<Target> target = ParseTarget(request.Target, connect, scratch);
  if (!target) return std::unexpected(errors::Error("malformed request target \"" + request.Target + "\""));

  std::string_view rawQuery;
  if (target->form != TargetForm::kAuthority) {
    // The query is cut from the target as sent, at the first literal "?": "/a%3Fb?x=1" gives
    // "x=1", since the encoded one belongs to the path.
    if (const std::size_t q = request.Target.find('?'); q != std::string::npos) {
      rawQuery = std::string_view(request.Target).substr(q + 1);
    }
  }
  std::vector<Field> fields;
  std::string_view host = request.Host;
  bool hostField = false;
  for (const auto& [name, value] : request.Headers) {
    fields.push_back({name, value});
    // The first "Host" field wins even when its value is empty; the flag, not the value, tells
    // that one was seen.
    if (!hostField && boost::beast::iequals(name, "host")) {
      host = value;
      hostField = true;
    }
  }
  const std::string_view raw = request.Target;
  if (target->form == TargetForm::kAbsolute) {
    // The authority of an absolute-form target names the host, whatever "Host" says, less any user
    // information; a target with none ("http:/a") leaves the host to "Host". The scheme ends at the first ":".
    const std::string_view afterScheme = raw.substr(raw.find(':') + 1);
    if (afterScheme.starts_with("//")) {
      std::string_view authority = afterScheme.substr(2);
      authority = authority.substr(0, authority.find_first_of("/?"));
      if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      if (!authority.empty()) host = authority;
    }
  } else if (target->form == TargetForm::kAuthority) {
    host = raw;
  }
  // The decoded fields are views of text in store, which therefore has to outlive the handler's
  // run.
  detail::QueryStore store;

  Request r = Access::NewRequest();
  Access::Set(r, request.Method, target->path);
  Access::SetQuery(r, rawQuery, detail::DecodeQuery(rawQuery, store));
  Access::SetHeaders(r, fields);
  Access::SetHost(r, host);
  Access::SetRemoteAddr(r, request.RemoteAddr);
  Access::SetProto(r, 1, request.HTTP10 ? 0 : 1);

  Response w = Access::NewResponse();
  Access::Reset(w);
  // Asked before the body is set, so the handler decides from the rest of the request. With
  // nullopt a body of whatever size is left out without an error; one exactly as long as the limit
  // passes.
  const std::optional<std::size_t> limit = handler.BodyLimit(r);
  if (limit && request.Body.size() > *limit) {
    handler.ServeError(w, r, 413);
  } else {
    if (limit) Access::SetBody(r, request.Body);
    handler.ServeHTTP(w, r);
  }

  Recorded out;
  out.Status = Access::Status(w);
  const std::string_view lines = Access::Headers(w);
  // Relies on each field being "Name: value" closed by CRLF. For "A: b\r\n", end is 4 and colon 1,
  // giving "A" and "b", and at becomes 6, the size, which ends the loop.
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find("\r\n", at);
    const std::string_view line = lines.substr(at, end - at);
    const std::size_t colon = line.find(": ");
    out.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    at = end + 2;
  }
  // A requested close is kept apart from the header lines, so it is added here as the last field.
  if (Access::CloseRequested(w)) out.Headers.emplace_back("Connection", "close");
  out.Body = Access::Body(w);
  return out;
}

}  // namespace quarn::httpserver
