#include <boost/beast/core/string.hpp>
#include <cctype>
#include <string_view>

#include "internal/httpserver/answer.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// "content-type" -> "Content-Type", in place. A name that is no valid token is left as it is, so that it is
// not quietly turned into a different, valid one.
void canonicalize(char* name, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (!isTokenChar(name[i])) return;
  }
  bool upper = true;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = name[i];
    if (upper && c >= 'a' && c <= 'z') name[i] = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') name[i] = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

bool hasCloseToken(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (boost::beast::iequals(token, "close")) return true;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return false;
}

}  // namespace

Response::Response() {
  headers_.reserve(512);
  body_.reserve(2048);
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;
  // The server frames every answer itself, so these would only contradict what it writes.
  if (boost::beast::iequals(name, "content-length") || boost::beast::iequals(name, "transfer-encoding")) return;
  if (boost::beast::iequals(name, "connection")) {
    closeRequested_ = hasCloseToken(value);
    return;
  }
  if (boost::beast::iequals(name, "date")) hasDate_ = true;

  const std::size_t start = headers_.size();
  headers_.append(name);
  canonicalize(headers_.data() + start, name.size());
  headers_.append(": ");
  const std::size_t valueStart = headers_.size();
  headers_.append(value);
  for (std::size_t i = valueStart; i < headers_.size(); ++i) {
    // A line break in a value would end the field early and let the rest pass for fields of its own.
    if (headers_[i] == '\r' || headers_[i] == '\n' || headers_[i] == '\0') headers_[i] = ' ';
  }
  headers_.append("\r\n");

  // Drop the earlier line of the same name, if any; lines are short and few, so a scan is cheapest.
  const std::string_view added = std::string_view(headers_).substr(start, name.size() + 2);
  for (std::size_t line = 0; line < start;) {
    const std::size_t next = headers_.find("\r\n", line) + 2;
    if (std::string_view(headers_).substr(line, added.size()) == added) {
      headers_.erase(line, next - line);
      break;
    }
    line = next;
  }
}

void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status >= 100 && status <= 999 ? status : 500;
}

void Response::Write(std::string_view body) {
  if (status_ == 0) WriteHeader(200);
  body_.append(body);
}

void NotFound(Response& w) {
  // A "Content-Length" set earlier needs no removal: the server never sends one but its own.
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void Error(Response& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

std::string_view StatusText(int status) { return statusText(status); }

void Handler::ServeError(Response& w, const Request&, int status) const { Error(w, StatusText(status), status); }

}  // namespace quarn::httpserver
