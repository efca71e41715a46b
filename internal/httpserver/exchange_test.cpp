#include "internal/httpserver/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace quarn::httpserver {
namespace {

// Feeds one connection's reads to an exchange, calling a handler that answers with the path, and returns the
// steps it took and the bytes it answered.
struct Driven {
  std::vector<Exchange::Step> steps;
  std::string out;
  bool closes = false;
};

Driven drive(const std::vector<std::string>& reads) {
  Scratch s;
  ExchangeState st;
  const std::atomic<bool> draining{false};
  Driven d;
  for (const std::string& read : reads) {
    const bool inPending = st.pending != nullptr && !st.pending->in.empty();
    if (inPending) st.pending->in.append(read);
    Exchange ex(st, s, inPending ? std::string_view(st.pending->in) : std::string_view(read), inPending, draining);
    for (;;) {
      const Exchange::Step step = ex.Next();
      d.steps.push_back(step);
      if (step == Exchange::Step::kCall) {
        // The parse stays reachable for as long as the call runs.
        EXPECT_NE(ex.Current(), nullptr);
        s.response.Write(s.request.Path());
        ex.Answer(/*returned=*/true);
      } else if (step == Exchange::Step::kWait) {
        ex.Keep();
        break;
      }
    }
    d.out += s.out;
    s.out.clear();
  }
  d.closes = st.closeAfter;
  return d;
}

using Step = Exchange::Step;

TEST(Exchange, TurnsReadsIntoCallsAndAnswersWithoutASocket) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<Step> steps;
    std::vector<std::string> starts;  // of the answers, in order
    bool closes;
  };
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case kCases[] = {
      {"one request", {get}, {Step::kCall, Step::kWait}, {"HTTP/1.1 200 OK\r\n"}, false},
      {"two in one read",
       {get + get},
       {Step::kCall, Step::kCall, Step::kWait},
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
       false},
      {"one over two reads",
       {"GET /a HT", "TP/1.1\r\nHost: x\r\n\r\n"},
       {Step::kWait, Step::kCall, Step::kWait},
       {"HTTP/1.1 200 OK\r\n"},
       false},
      // A request line without a version can never be followed by a valid header block: refused at once,
      // without waiting for an empty line.
      {"HTTP/0.9 request line", {"GET /health\r\n"}, {Step::kWait}, {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"HTTP/0.9 request line, bare LF", {"GET /health\n"}, {Step::kWait}, {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"a word for a version", {"GET /health FOO\r\n"}, {Step::kWait}, {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"a blank in the target", {"GET /a b\r\n"}, {Step::kWait}, {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"an empty first line", {"\r\nGET /health\r\n"}, {Step::kWait}, {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"version arriving", {"GET /health HTTP/1."}, {Step::kWait}, {}, false},
      {"line ending arriving", {"GET /health HTTP/1.1\r"}, {Step::kWait}, {}, false},
      {"a later version's line", {"GET /health HTTP/1.2\r\n"}, {Step::kWait}, {}, false},
      {"request line still arriving", {"GET /health HTTP/1.1\r\nHo"}, {Step::kWait}, {}, false},
      {"after a complete request",
       {get + "GET /b\r\n"},
       {Step::kCall, Step::kWait},
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 400 Bad Request\r\n"},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Driven d = drive(c.reads);
    EXPECT_EQ(d.steps, c.steps);
    std::size_t at = 0;
    for (const std::string& start : c.starts) {
      at = d.out.find(start, at);
      ASSERT_NE(at, std::string::npos) << d.out;
      at += start.size();
    }
    if (c.starts.empty()) {
      EXPECT_EQ(d.out, "");
    }
    EXPECT_EQ(d.closes, c.closes);
  }
}

}  // namespace
}  // namespace quarn::httpserver
