// The bytes of an answer: its status line, its fields, the "Date" text and its body.
#include "internal/httpserver/answer.h"

#include <time.h>

#include <algorithm>
#include <charconv>

namespace quarn::httpserver {

using detail::Access;

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

std::string_view DateCache::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != second_) {
    second_ = now.tv_sec;
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    // IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; strftime's %a and %b depend on the locale. Written
    // by hand rather than with fmt, which would make the sanitizers probe memory through a pipe, and fail,
    // when the process is out of descriptors.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char* p = text_;
    const auto put = [&p](std::string_view part) { p = std::copy(part.begin(), part.end(), p); };
    const auto two = [&p](int n) {
      *p++ = static_cast<char>('0' + n / 10);
      *p++ = static_cast<char>('0' + n % 10);
    };
    put(kDays[utc.tm_wday]);
    put(", ");
    two(utc.tm_mday);
    *p++ = ' ';
    put(kMonths[utc.tm_mon]);
    *p++ = ' ';
    const int year = utc.tm_year + 1900;
    two(year / 100);
    two(year % 100);
    *p++ = ' ';
    two(utc.tm_hour);
    *p++ = ':';
    two(utc.tm_min);
    *p++ = ':';
    two(utc.tm_sec);
    put(" GMT");
    size_ = static_cast<std::size_t>(p - text_);
  }
  return {text_, size_};
}

AnswerMarks appendAnswer(std::string& out, const Response& w, bool http10, bool head, std::string_view connection,
                         std::string_view date) {
  const int status = Access::Status(w);
  out.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(statusText(status));
  out.append("\r\n");
  const std::size_t split = out.size();
  out.append(connection);
  out.append(Access::Headers(w));
  std::size_t datePos = std::string::npos;
  if (!Access::HasDate(w)) {
    out.append("Date: ");
    datePos = out.size();
    out.append(date);
    out.append("\r\n");
  }
  // These statuses never carry a body, so they carry no length either.
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (!bodyless) {
    out.append("Content-Length: ");
    appendNumber(out, Access::Body(w).size());
    out.append("\r\n");
  }
  out.append("\r\n");
  if (!bodyless && !head) out.append(Access::Body(w));
  return {split, datePos};
}

}  // namespace quarn::httpserver
