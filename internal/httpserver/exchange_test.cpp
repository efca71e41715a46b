/*
 * Drives the HTTP/1 exchange with strings in place of a socket and checks what comes out. A helper
 * plays both the connection code and the handler: it hands over each read in turn, obeys the steps
 * it is given until the exchange asks for more bytes, and gathers the answers. Two table-driven
 * tests run on it, one for request lines and pipelining, one for bodies under a limit. Each
 * compares the exact order of steps, the bytes answered and whether the connection is to close, so
 * a change in when a call happens fails even if the answer is the same.
 */
#include "internal/httpserver/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace quarn::httpserver {
namespace {

// Feeds one connection's reads to an exchange, calling a handler that answers with the path (and the body it
// was given, when it takes one: limit is its BodyLimit), and returns the steps it took and the bytes it
// answered.
struct Driven {
  // Steps of all reads in one list. A read ends at its kWait, so the list holds one kWait per
  // read.
  std::vector<Exchange::Step> steps;
  std::string out;
  bool closes = false;
};

// The scratch and the connection state outlive the loop over reads, as a request split between
// reads depends on what Keep left in the state. A limit of nullopt stands for a route that takes
// no body.
Driven drive(const std::vector<std::string>& reads, std::optional<std::size_t> limit = std::nullopt) {
  Scratch s;
  ExchangeState st;
  const std::atomic<bool> draining{false};
  Driven d;
  for (const std::string& read : reads) {
    const bool inPending = st.pending != nullptr && !st.pending->in.empty();
    // Appended before the view below is made, because growing the string may move its bytes. For
    // "GET /a HT" then "TP/1.1...", the second exchange sees the whole request from its start.
    if (inPending) st.pending->in.append(read);
    Exchange ex(st, s, inPending ? std::string_view(st.pending->in) : std::string_view(read), inPending, draining);
    for (;;) {
      const Exchange::Step step = ex.Next();
      d.steps.push_back(step);
      if (step == Exchange::Step::kLimit) {
        // The limit is asked for before the body is handed over, even when its bytes came in the
        // same read.
        EXPECT_EQ(s.request.Body(), "");
        ex.Limit(limit);
      } else if (step == Exchange::Step::kCall) {
        // The parse stays reachable for as long as the call runs.
        EXPECT_NE(ex.Current(), nullptr);
        if (s.errorStatus != 0) {
          s.response.WriteHeader(s.errorStatus);
          s.response.Write("too large " + std::string(s.request.Path()));
        } else {
          s.response.Write(s.request.Path());
          // The bar shows that a body was taken even when it is empty: a GET for /n under a limit
          // answers "/n|".
          if (limit) s.response.Write("|" + std::string(s.request.Body()));
        }
        ex.Answer(/*returned=*/true);
      } else if (step == Exchange::Step::kWait) {
        // Must run before the next read: the exchange is gone after this pass, and only what Keep
        // stored carries over.
        ex.Keep();
        break;
      }
    }
    d.out += s.out;
    // The scratch is shared by all reads, so without this the next read would add these answers to
    // the result again.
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
    // Matched as substrings in order, so further answers go unnoticed, except where the list is
    // empty: then there must be no output at all.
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
      // Moves past the match, so that two equal starts need two answers and are not both met by
      // the first.
      at += start.size();
    }
    if (c.starts.empty()) {
      EXPECT_EQ(d.out, "");
    }
    EXPECT_EQ(d.closes, c.closes);
  }
}

TEST(Exchange, ReadsTheBodyOfARouteThatTakesOneBeforeItsCall) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::optional<std::size_t> limit;
    std::vector<Step> steps;
    std::string out;  // the answers' bodies and interim lines, in order, less the final answers' fields
    bool closes;
  };
  // Left without its closing empty line so that a case can add fields such as Expect; the chunked
  // one below is complete.
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n";
  const std::string chunked = "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  // The limits sit close to the sizes: 3 just admits "abc", 2 refuses it by its declared length,
  // and chunks of 2 and 2 bytes pass 3 only in the second read, hence the kWait before that call.
  const Case kCases[] = {
      {"whole in one read", {post + "\r\nabc"}, 3, {Step::kLimit, Step::kCall, Step::kWait}, "/b|abc", false},
      {"over three reads",
       {post + "\r\na", "b", "c"},
       3,
       {Step::kLimit, Step::kWait, Step::kWait, Step::kCall, Step::kWait},
       "/b|abc",
       false},
      {"chunked over reads",
       {chunked + "2\r\nab\r\n", "1\r\nc\r\n0\r\n\r\n"},
       3,
       {Step::kLimit, Step::kWait, Step::kCall, Step::kWait},
       "/b|abc",
       false},
      {"then a pipelined request",
       {post + "\r\nabcGET /n HTTP/1.1\r\nHost: x\r\n\r\n"},
       3,
       {Step::kLimit, Step::kCall, Step::kCall, Step::kWait},
       "/b|abc/n|",
       false},
      {"a length over the limit, at once and without a go-ahead",
       {post + expect + "\r\n"},
       2,
       {Step::kLimit, Step::kCall, Step::kWait},
       "too large /b",
       true},
      {"chunks passing the limit",
       {chunked + "2\r\nab\r\n", "2\r\ncd\r\n0\r\n\r\n"},
       3,
       {Step::kLimit, Step::kWait, Step::kCall, Step::kWait},
       "too large /b",
       true},
      {"chunks passing the limit in the first read",
       {chunked + "4\r\nabcd\r\n"},
       3,
       {Step::kLimit, Step::kCall, Step::kWait},
       "too large /b",
       true},
      {"a go-ahead before the body",
       {post + expect + "\r\n", "abc"},
       3,
       {Step::kLimit, Step::kWait, Step::kCall, Step::kWait},
       cont + "/b|abc",
       false},
      {"broken chunked framing", {chunked + "zz\r\n"}, 3, {Step::kLimit, Step::kWait}, "400 Bad Request", true},
      // A route that takes no body: the call comes at once and the body is thrown away after it, as before.
      {"no limit", {post + "\r\nabc"}, std::nullopt, {Step::kLimit, Step::kCall, Step::kWait}, "/b", false},
      {"no limit, a client that waits for a go-ahead",
       {post + expect + "\r\n"},
       std::nullopt,
       {Step::kLimit, Step::kCall, Step::kWait},
       "/b",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Driven d = drive(c.reads, c.limit);
    EXPECT_EQ(d.steps, c.steps);
    // The interim answer stays apart from the final ones, which are cut down to their bodies.
    std::string bodies;
    for (std::size_t at = 0; at < d.out.size();) {
      // Handled first because the interim answer has no Content-Length, which the code below
      // insists on.
      if (d.out.compare(at, cont.size(), cont) == 0) {
        bodies += cont;
        at += cont.size();
        continue;
      }
      const std::size_t end = d.out.find("\r\n\r\n", at);
      ASSERT_NE(end, std::string::npos) << d.out;
      const std::size_t lengthAt = d.out.find("Content-Length: ", at);
      // Also catches a missing field, as npos is the largest value, and keeps the length of a
      // following answer from being taken for this one's.
      ASSERT_LT(lengthAt, end) << d.out;
      // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
      const std::size_t length = std::stoul(d.out.substr(lengthAt + 16));
      bodies += d.out.substr(end + 4, length);
      // Steps over exactly one answer: with "/b|abc" the length is 6, and the next pass starts at
      // the answer to the pipelined request.
      at = end + 4 + length;
    }
    EXPECT_EQ(bodies, c.out) << d.out;
    EXPECT_EQ(d.closes, c.closes);
    if (c.out.starts_with("too large")) {
      // Being at the very start of the output, the 413 also proves that no 100 Continue went out
      // before it.
      EXPECT_TRUE(d.out.starts_with("HTTP/1.1 413 ")) << d.out;
    }
  }
}

}  // namespace
}  // namespace quarn::httpserver
