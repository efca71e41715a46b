#pragma once

// The bytes of an answer: its status line, its fields, the "Date" text and its body.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "internal/httpserver/server.h"

namespace quarn::httpserver {

namespace detail {

// The server's side of Request and Response, which handlers see only through their public methods.
struct Access {
  static Request NewRequest() { return Request(); }
  static Response NewResponse() { return Response(); }
  // Starts a new request on r: every view but these two is emptied, and the protocol is HTTP/1.1.
  static void Set(Request& r, std::string_view method, std::string_view path) {
    r = Request();
    r.method_ = method;
    r.path_ = path;
  }
  // rawQuery as the target holds it, query its parameters as DecodeQuery gives them.
  static void SetQuery(Request& r, std::string_view rawQuery, std::span<const Field> query) {
    r.rawQuery_ = rawQuery;
    r.query_ = query;
  }
  // Every header field in the order it came, names as sent; the caller keeps the storage.
  static void SetHeaders(Request& r, std::span<const Field> fields) { r.fields_ = fields; }
  static void SetHost(Request& r, std::string_view host) { r.host_ = host; }
  static void SetRemoteAddr(Request& r, std::string_view remoteAddr) { r.remoteAddr_ = remoteAddr; }
  static void SetProto(Request& r, int major, int minor) {
    r.protoMajor_ = major;
    r.protoMinor_ = minor;
  }
  static void SetBody(Request& r, std::string_view body) { r.body_ = body; }
  static void SetPathValues(Request& r, std::span<const Field> values) { r.pathValues_ = values; }
  static void Reset(Response& w) {
    w.headers_.clear();
    w.body_.clear();
    w.status_ = 0;
    w.hasDate_ = false;
    w.closeRequested_ = false;
  }
  static int Status(const Response& w) { return w.status_ == 0 ? 200 : w.status_; }
  static const std::string& Headers(const Response& w) { return w.headers_; }
  static const std::string& Body(const Response& w) { return w.body_; }
  static bool HasDate(const Response& w) { return w.hasDate_; }
  static bool CloseRequested(const Response& w) { return w.closeRequested_; }
};

}  // namespace detail

// The reason phrase for status, or "" for a code without one.
std::string_view statusText(int status);

void appendNumber(std::string& out, std::uint64_t n);

// The "Date" text, formatted again only when the second changes.
class DateCache {
 public:
  // The current second as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; valid until the next call.
  std::string_view Now();

 private:
  time_t second_ = -1;
  char text_[40] = {};
  std::size_t size_ = 0;
};

// Where in an answer its parts stand, so that an answer kept back can have them decided when it is sent.
struct AnswerMarks {
  std::size_t connection;  // where the "Connection" field goes
  std::size_t date;        // where the server's "Date" text starts; npos when the handler set the field
};

// Appends the answer in w to out, with an HTTP/1.0 status line for http10, the "Connection" field right
// after the status line, and date as its "Date" unless the handler set one.
AnswerMarks appendAnswer(std::string& out, const Response& w, bool http10, bool head, std::string_view connection,
                         std::string_view date);

}  // namespace quarn::httpserver
