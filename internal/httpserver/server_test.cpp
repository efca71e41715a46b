/*
 * Drives the HTTP server over real loopback sockets and checks what a client sees: the bytes of an
 * answer, the order of answers, and when a connection stays open or closes. A typical test makes a
 * handler, starts a RunningServer around it and dials Clients to its port; many walk a table of
 * cases and name the current one with SCOPED_TRACE. Handlers run on the server's threads while the
 * test thread looks on, so what they share is atomic or guarded by a mutex. The later tests hold
 * calls inside a handler on purpose, or pin the server to a few CPUs, to see how workers, shutdown
 * and destruction behave around blocked calls. Sleeps and short silences stand in for events that
 * a client cannot observe, such as a full socket.
 */
#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/testing.h"

namespace quarn::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Client;
using testing::OneCPU;
using testing::RequestText;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

// Answers "<method> <path>" so that tests can see what reached it, and counts the calls.
class EchoHandler : public Handler {
 public:
  void ServeHTTP(Response& w, const Request& r) override {
    // Counted before the answer is built, and the answer leaves only after the return, so a client
    // that has read its answer finds its own call already in the count.
    calls++;
    // Must come before WriteHeader, after which SetHeader has no effect.
    w.SetHeader("Content-Type", "text/plain");
    w.WriteHeader(200);
    // The formatted string is a temporary that dies at the end of this statement; that is enough
    // because Write appends the bytes to the response's own body.
    w.Write(fmt::format("{} {}", r.Method(), r.Path()));
  }
  // Atomic because calls for different connections arrive on different server threads at once, and
  // the test thread reads it meanwhile.
  std::atomic<int> calls{0};
};

// Runs whatever the test gives it.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(std::function<void(Response&, const Request&)> f) : f_(std::move(f)) {}
  void ServeHTTP(Response& w, const Request& r) override { f_(w, r); }

 private:
  // One function object serves all concurrent calls, so a lambda that changes captured state has
  // to lock for itself, as those that collect thread ids do.
  std::function<void(Response&, const Request&)> f_;
};

// The body that the server gives its own refusals: the status code and its reason phrase. A new
// status in a table needs its line here; otherwise the "?" of the default matches no answer and
// the body check of expectRefused fails. 413 is absent because that answer is written by a
// handler's ServeError.
std::string reasonedBody(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 417:
      return "417 Expectation Failed";
    case 431:
      return "431 Request Header Fields Too Large";
    case 501:
      return "501 Not Implemented";
    case 505:
      return "505 HTTP Version Not Supported";
    default:
      return "?";
  }
}

// Joins times copies of s; zero or fewer give an empty string. repeated("Host: a\r\n", 256) is 256
// header lines of 9 bytes, 2304 bytes in all.
std::string repeated(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// The answer's "Date" as a time; fails the current test and returns 0 when it is missing or malformed.
std::time_t dateOf(const Answer& a) {
  const std::optional<std::string> date = a.Field("Date");
  // Zeroed first, since strptime fills in only the fields that its format names and timegm reads
  // the others too.
  std::tm tm{};
  // The test for a missing field comes first, so that the optional is not dereferenced when it is
  // empty.
  if (!date || ::strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) {
    ADD_FAILURE() << "no IMF-fixdate: " << date.value_or("<none>");
    return 0;
  }
  // timegm reads the broken-down time as UTC, which is what GMT in the field means; mktime would
  // shift it by the machine's time zone and spoil comparisons with std::time.
  return ::timegm(&tm);
}

// Sends raw, expects the server's own refusal with status, and the connection closed after it.
void expectRefused(std::uint16_t port, std::string_view raw, int status) {
  auto c = Client::Dial(port);
  // A failing ASSERT returns from this helper only, so the caller's loop goes on with its next
  // case.
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(raw));
  const std::optional<Answer> a = c->Read();
  ASSERT_TRUE(a) << "no answer";
  EXPECT_EQ(a->status, status);
  // Field gives an optional, and an empty one equals no string, so this also fails when the field
  // is missing altogether.
  EXPECT_EQ(a->Field("Connection"), "close");
  EXPECT_EQ(a->body, reasonedBody(status));
  // Holds the length against the bytes that were read as the body, so the framing is checked
  // without a number for each status.
  EXPECT_EQ(a->Field("Content-Length"), std::to_string(a->body.size()));
  EXPECT_TRUE(a->Field("Date"));
  std::string more;
  EXPECT_TRUE(c->WaitClosed(5s, &more)) << "still open; then came: " << more;
}

// Each case gets a connection of its own, because a refusal closes it, while server and handler
// are shared by the whole table. One look at the call count at the end therefore covers every
// case.
TEST(Server, RefusesMalformedRequestsAndCloses) {
  struct Case {
    std::string_view name;
    std::string raw;
    int status;
  };
  // The long runs of Host fields keep two rules apart. 256 and 257 lines stay below the limit of
  // 500, so the duplicate is what gets them 400; 513 lines pass it and get 431 instead. They would
  // also show a counter of 8 bits: 256 would wrap to 0, which HTTP/1.0 accepts as no Host, and 257
  // to 1, which is just what HTTP/1.1 asks for.
  const Case kCases[] = {
      {"percent without hex digits", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"percent at the end", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"percent without hex digits in the authority", "GET http://a%zz/x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"control character in target", "GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"DEL in target", "GET /a\x7fz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"no target", "GET HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"blank after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"lowercase version", "GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: a\r\n\r\n", 400},
      // Refused as soon as the line is complete: no empty line ever makes it a request.
      {"HTTP/0.9 request line alone", "GET /health\r\n", 400},
      {"no version, fields still to come", "GET /\r\nHost: a\r\n", 400},
      {"no target, fields still to come", "GET HTTP/1.1\r\n", 400},
      {"word for a version, fields still to come", "GET /health FOO\r\n", 400},
      {"blank in the target, fields still to come", "GET /a b\r\n", 400},
      {"two words after the target, fields still to come", "GET /a b HTTP/1.1\r\n", 400},
      {"blank after the version, fields still to come", "GET / HTTP/1.1 \r\n", 400},
      {"lowercase version, fields still to come", "GET / http/1.1\r\n", 400},
      {"empty line before an HTTP/0.9 request line", "\r\nGET /health\r\n", 400},
      {"relative target", "GET health HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"authority form without Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", 400},
      {"authority form with a slash", "CONNECT a/b:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"authority form of another method", "GET example.com:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"empty line before the first request", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two equal Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"256 Host fields on HTTP/1.0", "GET / HTTP/1.0\r\n" + repeated("Host: a\r\n", 256) + "\r\n", 400},
      {"257 Host fields", "GET / HTTP/1.1\r\n" + repeated("Host: a\r\n", 257) + "\r\n", 400},
      {"513 Host fields, past the line limit", "GET / HTTP/1.1\r\n" + repeated("Host: a\r\n", 513) + "\r\n", 431},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"HTTP/1.0 with a bad Host", "GET / HTTP/1.0\r\nHost: a@b\r\n\r\n", 400},
      {"field name with a blank", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400},
      {"control character in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", 400},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
      {"Content-Length list that disagrees", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 2\r\n\r\nab", 400},
      {"Content-Length list of equal values", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
      {"two differing Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"Content-Length then Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding then Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"Content-Length with an unknown coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"codings before chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", 417},
      {"near miss of 100-continue", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continues\r\n\r\n", 417},
      {"unknown expectation on HTTP/1.0", "GET / HTTP/1.0\r\nExpect: x\r\n\r\n", 417},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/1.x of two digits", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400},
      {"HTTP/1.2 without Host", "GET / HTTP/1.2\r\n\r\n", 400},
      {"HTTP/2.0 preface of another target", "PRI / HTTP/2.0\r\n\r\n", 505},
      // With fields it is no preface but a request of a later version, which needs a Host as HTTP/1.1 does.
      {"HTTP/2.0 preface with fields but no Host", "PRI * HTTP/2.0\r\nConnection: keep-alive\r\n\r\n", 400},
      {"HTTP/0.9 spelled out", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", 505},
  };
  // Declared before the server, which calls it by reference, so that it is destroyed after it.
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& c : kCases) {
    // expectRefused reports failures at its own lines, which are the same for every case; the
    // trace tells which case it was.
    SCOPED_TRACE(c.name);
    expectRefused(server.Port(), c.raw, c.status);
  }
  EXPECT_EQ(handler.calls, 0) << "a refused request reached the handler";
}

// Pins the order, spelling and set of the fields of a refusal, which expectRefused checks only one
// by one. A field added to the server's refusals shows up here.
TEST(Server, RefusalHasTheseExactBytes) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  const auto a = c->RoundTrip("GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(a);
  // WithoutDate puts "<date>" in place of the changing value, so the whole answer can be compared
  // as one constant. The length of 15 is that of "400 Bad Request".
  EXPECT_EQ(a->WithoutDate(),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: <date>\r\nContent-Length: 15\r\n\r\n400 Bad Request");
}

TEST(Server, PassesUnusualButValidRequestsToTheHandler) {
  // A header line that begins with a blank continues the field before it. The five lines added
  // below are 1003 bytes each, a blank, 1000 letters and the line end, so X-Folded stretches over
  // 5015 further bytes.
  std::string folded = "GET /f HTTP/1.1\r\nHost: a\r\nX-Folded: a\r\n";
  for (int i = 0; i < 5; ++i) folded += " " + std::string(1000, 'b') + "\r\n";
  // The empty line that ends the header block; without it the server would go on waiting for
  // fields.
  folded += "\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view version, body;  // of the answer
    bool staysOpen;
  };
  // The version is that of the answer's status line: later 1.x versions are answered as HTTP/1.1,
  // HTTP/1.0 as itself. The authority form of CONNECT has no path, hence the body "CONNECT " with
  // nothing after the blank. The HTTP/2.0 preface reaches the handler and ends the connection, but
  // the same line with a Host field is an ordinary request and keeps it open.
  const Case kCases[] = {
      {"HTTP/1.2 as HTTP/1.1", "GET /a HTTP/1.2\r\nHost: a\r\n\r\n", "HTTP/1.1", "GET /a", true},
      {"HTTP/1.9 as HTTP/1.1", "GET /a HTTP/1.9\r\nHost: a\r\n\r\n", "HTTP/1.1", "GET /a", true},
      {"HTTP/1.0 gets an HTTP/1.0 status line", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0", "GET /a", false},
      {"HTTP/2.0 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1", "PRI *", false},
      {"PRI * with fields as HTTP/1.1", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1", "PRI *", true},
      {"authority form of CONNECT", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", "HTTP/1.1", "CONNECT ", true},
      {"origin form of CONNECT", "CONNECT /c HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1", "CONNECT /c", true},
      {"field folded over 5000 bytes", folded, "HTTP/1.1", "GET /f", true},
      {"equal Content-Length fields",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1", "POST /p",
       true},
  };
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    const auto a = c->RoundTrip(k.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->version, k.version);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, k.body);
    // Both outcomes are checked from outside: a connection that stays open must send nothing
    // further for 50 ms, and one that does not must be closed by the server, as the client makes
    // no move to close it.
    if (k.staysOpen) {
      EXPECT_TRUE(c->StaysSilent(50ms));
    } else {
      EXPECT_TRUE(c->WaitClosed());
    }
  }
}

TEST(Server, SkipsUpToFourLineBreakBytesAfterAPost) {
  // The declared length of 1 covers just the "x", so whatever a case puts behind this text lies
  // between two requests.
  const std::string post = "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx";
  const std::string get = RequestText("GET", "/g");
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    std::vector<int> statuses;
  };
  // Counted in bytes, not lines: two empty lines are 4 bytes and pass, three are 6 and five LF are
  // 5, and both are refused. The allowance exists only after a POST, so a single "\r\n" behind a
  // GET already gives 400. In the chunked case "0\r\n\r\n" ends the body and only the last "\r\n"
  // is surplus.
  const Case kCases[] = {
      {"two empty lines", {post + "\r\n\r\n" + get}, {200, 200}},
      {"four CR", {post + "\r\r\r\r" + get}, {200, 200}},
      {"split over reads", {post + "\r\n", "\r\n" + get}, {200, 200}},
      {"after a chunked body",
       {"POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n\r\n" + get},
       {200, 200}},
      {"five LF", {post + "\n\n\n\n\n" + get}, {200, 400}},
      {"three empty lines", {post + "\r\n\r\n\r\n" + get}, {200, 400}},
      {"after a GET", {get + "\r\n" + get}, {200, 400}},
  };
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    for (const std::string& piece : k.pieces) {
      ASSERT_TRUE(c->Send(piece));
      // Lets the server read each piece by itself. In the split case it sees 2 surplus bytes, then
      // 2 more with the next request, so its count of skipped bytes has to survive between reads.
      std::this_thread::sleep_for(20ms);
    }
    for (const int status : k.statuses) {
      const auto a = c->Read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, status);
    }
  }
}

TEST(Server, LimitsTheHeaderBlockToOneMebibyteAnd4096BytesAnd500Lines) {
  // 1048576 + 4096 = 1052672 bytes, counting the request line, the fields and the empty line that
  // ends them.
  constexpr std::size_t kLimit = (1u << 20) + 4096;
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
  // A request whose line and header block, empty line included, are exactly size bytes long.
  const auto ofSize = [&](std::size_t size) {
    // The bytes around the filler: 25 for the start and 7 for "X: " with its two line ends, 32
    // together, so the request at the limit carries 1052640 letters. A size below 32 would wrap
    // around in the unsigned subtraction.
    const std::size_t fixed = start.size() + std::string_view("X: \r\n\r\n").size();
    return start + "X: " + std::string(size - fixed, 'v') + "\r\n\r\n";
  };
  const auto withLines = [&](int lines) {
    std::string r = start;  // Host is one line
    // Starts at 1 because of the Host line: withLines(500) adds X-1 to X-499. The request line
    // does not count towards the 500.
    for (int i = 1; i < lines; ++i) r += fmt::format("X-{}: v\r\n", i);
    return r + "\r\n";
  };
  struct Case {
    std::string_view name;
    std::string raw;
    int status;
  };
  // Each limit is tried on both sides, the last size that passes and the first that does not. The
  // case without an end holds no empty line at all, so its 431 shows that the server gives up at
  // the limit instead of waiting for the block to finish.
  const Case kCases[] = {
      {"block at the limit", ofSize(kLimit), 200},
      {"block one byte over", ofSize(kLimit + 1), 431},
      {"no end within the limit", start + "X: " + std::string(kLimit + 10, 'v'), 431},
      {"500 lines", withLines(500), 200},
      {"501 lines", withLines(501), 431},
  };
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The passing cases need a look at the status alone; expectRefused also demands a close, which
    // an accepted request does not bring.
    if (c.status != 200) {
      expectRefused(server.Port(), c.raw, c.status);
      continue;
    }
    auto client = Client::Dial(server.Port());
    ASSERT_TRUE(client);
    const auto a = client->RoundTrip(c.raw);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

// All cases run over one connection, so each also shows that nothing of the previous target is
// left in the path and that none of these targets ends the connection.
TEST(Server, HandsTheHandlerTheDecodedPathWithoutQuery) {
  struct Case {
    std::string_view target, path;
  };
  // The query is cut off at the first "?" before anything is decoded. In "/a%3Fb?c" the cut leaves
  // "/a%3Fb", which decodes to "/a?b"; in the other order the path would end after "/a". A "#" has
  // no meaning of its own here: it stays in the path unless it stands behind a "?". Dots and
  // double slashes are passed on as they came.
  constexpr Case kCases[] = {
      {"/", "/"},
      {"/a/b?x=1&y=2", "/a/b"},
      {"/a?", "/a"},
      {"/a?q=%zz", "/a"},  // the query is not decoded, so its escapes are not checked
      {"/%68ealth", "/health"},
      {"/a%2Fb", "/a/b"},
      {"/a%3Fb?c", "/a?b"},
      {"/a%20b%7e", "/a b~"},
      {"/a#frag", "/a#frag"},
      {"/a?b#frag", "/a"},
      {"//a/./b/../c/", "//a/./b/../c/"},
      {"/UPPER", "/UPPER"},
      {"http://example.com/x/y?z", "/x/y"},
      {"https://user@example.com:8080/%41", "/A"},
      {"http://example.com", ""},
      {"http://example.com?q", ""},
      {"http:/x/y", "/x/y"},  // absolute form without an authority
      {"*", "*"},
  };
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.target);
    const auto a = c->RoundTrip(RequestText("GET", k.target));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, fmt::format("GET {}", k.path));
  }
}

TEST(Server, AnswersOptionsAsteriskItself) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  const auto a = c->RoundTrip(RequestText("OPTIONS", "*"));
  ASSERT_TRUE(a);
  // The whole answer is compared, so it must have no Content-Type and must state its empty body
  // with a length of 0.
  EXPECT_EQ(a->WithoutDate(), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(handler.calls, 0);
  // Other methods with "*", and OPTIONS with a path, are the handler's.
  const auto b = c->RoundTrip(RequestText("OPTIONS", "/x"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "OPTIONS /x");
  // Exactly one: the request for "*" was answered without the handler, and only "/x" reached it.
  EXPECT_EQ(handler.calls, 1);
}

TEST(Server, FramesWhatTheHandlerWrites) {
  // One handler plays all the cases and picks its behaviour by path, so that they can follow one
  // another on a single connection.
  FuncHandler handler([](Response& w, const Request& r) {
    if (r.Path() == "/fields") {
      w.SetHeader("content-type", "first");
      w.SetHeader("CONTENT-TYPE", "second");  // replaces, whatever the case
      w.SetHeader("x-multi-word-name", "v");
      // The CR and the LF each turn into a blank, so "a\r\nInjected: yes" leaves as "a  Injected:
      // yes", with two blanks, and cannot start a field of its own.
      w.SetHeader("X-Split", "a\r\nInjected: yes");
      w.SetHeader("Content-Length", "999");  // the server counts for itself
      w.SetHeader("Transfer-Encoding", "chunked");
      w.WriteHeader(201);
      w.SetHeader("X-Late", "after the status: not sent");
      w.WriteHeader(500);  // the first status wins
      // Two calls, to see that bodies are appended: "ab" and "c" are sent as "abc" with a length
      // of 3, not with the 999 set above.
      w.Write("ab");
      w.Write("c");
    } else if (r.Path() == "/nothing") {
      // an empty 200
    } else if (r.Path() == "/close") {
      w.SetHeader("Connection", "close");
      w.Write("bye");
    } else if (r.Path() == "/nocontent") {
      // A 204 has no body by definition, and the expected bytes below carry no Content-Length for
      // it, unlike the empty 200 of "/nothing", which says 0.
      w.WriteHeader(204);
    } else if (r.Path() == "/date") {
      w.SetHeader("Date", "handler's own");
    }
  });
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  struct Case {
    std::string_view path, bytes;
  };
  // Fields come out in the order in which the handler set them, followed by the server's Date and
  // Content-Length.
  constexpr Case kCases[] = {
      {"/fields",
       "HTTP/1.1 201 Created\r\nContent-Type: second\r\nX-Multi-Word-Name: v\r\nX-Split: a  Injected: yes\r\n"
       "Date: <date>\r\nContent-Length: 3\r\n\r\nabc"},
      {"/nothing", "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"/nocontent", "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.path);
    const auto a = c->RoundTrip(RequestText("GET", k.path));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->WithoutDate(), k.bytes);
  }
  const auto dated = c->RoundTrip(RequestText("GET", "/date"));
  ASSERT_TRUE(dated);
  // Field alone would not show a second Date from the server behind the handler's; the count does.
  EXPECT_EQ(dated->Count("Date"), 1);
  EXPECT_EQ(dated->Field("Date"), "handler's own");

  // Comes last on the shared connection, because its answer ends it.
  const auto closing = c->RoundTrip(RequestText("GET", "/close"));
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->Field("Connection"), "close");
  EXPECT_EQ(closing->body, "bye");
  EXPECT_TRUE(c->WaitClosed());
}

TEST(Server, AnswersHeadWithTheLengthOfTheBodyItLeavesOut) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  // With head set, the client does not wait for a body, although the answer announces 9 bytes.
  const auto a = c->RoundTrip(RequestText("HEAD", "/abc"), /*head=*/true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Field("Content-Length"), "9");  // "HEAD /abc"
  EXPECT_EQ(a->body, "");
  // Nothing of the body follows: the next answer starts right away.
  const auto b = c->RoundTrip(RequestText("GET", "/x"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "GET /x");
}

TEST(Server, KeepsConnectionsOpenByVersionAndConnectionField) {
  struct Case {
    std::string_view name, request;
    // Empty means that the field must be absent, which is the normal form for HTTP/1.1 kept open.
    // HTTP/1.0 is the other way round: there staying open is what the answer has to spell out,
    // with "keep-alive".
    std::optional<std::string_view> connection;  // the answer's "Connection" field
    bool staysOpen;
  };
  const Case kCases[] = {
      {"HTTP/1.1", "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 close", "GET /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", false},
      {"HTTP/1.1 close among tokens", "GET /a HTTP/1.1\r\nHost: a\r\nConnection: x, CLOSE\r\n\r\n", "close", false},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", "close", false},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    // The second round goes over the same connection and proves that it takes another request, not
    // just that it has not been closed yet.
    for (int round = 0; round < (k.staysOpen ? 2 : 1); ++round) {
      const auto a = c->RoundTrip(k.request);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "GET /a");
      // Both sides are brought to optional<std::string>, so that an absent field is compared with
      // an expected absence in the same expression.
      EXPECT_EQ(a->Field("Connection"), k.connection ? std::optional<std::string>(*k.connection) : std::nullopt);
    }
    if (k.staysOpen) {
      EXPECT_TRUE(c->StaysSilent(50ms));
    } else {
      EXPECT_TRUE(c->WaitClosed());
    }
  }
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  // Everything goes out in one write and mixes the ways in which a request can end: no body, a
  // body by length, a chunked one. A request whose end is found wrongly shifts all that follow it.
  // "/never" lies behind the request that asks for the close.
  ASSERT_TRUE(c->Send(RequestText("GET", "/1") + RequestText("HEAD", "/2") +
                      RequestText("POST", "/3", "Content-Length: 5\r\n") + "hello" +
                      RequestText("POST", "/4", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" +
                      RequestText("GET", "/5", "Connection: close\r\n") + RequestText("GET", "/never")));
  struct Expected {
    std::string_view body;
    // Tells Read whether a body follows. Taken for an ordinary answer, the one for "HEAD /2" would
    // swallow the next 7 bytes, the length it announces, out of the answer to "/3".
    bool head;
  };
  constexpr Expected kOrder[] = {
      {"GET /1", false}, {"", true}, {"POST /3", false}, {"POST /4", false}, {"GET /5", false}};
  for (const Expected& e : kOrder) {
    const auto a = c->Read(e.head);
    ASSERT_TRUE(a) << "missing the answer " << e.body;
    EXPECT_EQ(a->body, e.body);
  }
  // Nothing after the request that closed the connection is answered.
  std::string more;
  EXPECT_TRUE(c->WaitClosed(5s, &more)) << more;
  // Five answers and five calls: "/never" was not merely left unanswered, it did not reach the
  // handler.
  EXPECT_EQ(handler.calls, 5);
}

TEST(Server, AnswersALongPipelineInOrderToASlowReader) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  constexpr int kRequests = 20000;  // far more answers than the sockets buffer
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += RequestText("GET", fmt::format("/{}", i));
  // A thread of its own, because a server that cannot write its answers may stop reading requests.
  // A single thread that sends everything before it reads would then wait for the server while the
  // server waits for it.
  std::thread sender([&] { c->Send(all); });
  // Nobody reads for 200 ms, so answers pile up until the sockets are full and the server has to
  // interrupt its writing and take it up again later.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < kRequests; ++i) {
    const auto a = c->Read();
    ASSERT_TRUE(a) << "answer " << i;
    // The number in the path makes a lost, doubled or swapped answer show at the exact place where
    // it happens.
    ASSERT_EQ(a->body, fmt::format("GET /{}", i));
  }
  sender.join();
  // All answers have been read, so anything that still comes would be one too many.
  EXPECT_TRUE(c->StaysSilent(50ms));
}

// A server started while this thread may run on one CPU only, so that one worker serves every connection.
std::unique_ptr<RunningServer> serveOnOneWorker(Handler& handler) {
  cpu_set_t saved;
  // The 0 stands for the calling thread, not for the whole process, so other threads keep their
  // CPUs.
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0) return nullptr;
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU that this thread may use, which need not be CPU 0: with 2 and 3 allowed it
  // is 2.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // Has to happen before the server starts: new threads inherit the mask of the thread that
  // creates them, and the server starts as many workers as there are CPUs it may run on. Any
  // failure gives nullptr, which callers must check.
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return nullptr;
  auto server = std::make_unique<RunningServer>(handler);
  // Widens this thread alone. The threads that the server has started keep the single CPU they
  // inherited, while the test's clients can use the others.
  if (::sched_setaffinity(0, sizeof saved, &saved) != 0) return nullptr;
  return server;
}

TEST(Server, KeepsTheConnectionsOfOneWorkerApart) {
  // Requests from many clients interleave on the one worker.
  EchoHandler handler;
  const auto running = serveOnOneWorker(handler);
  ASSERT_TRUE(running);
  RunningServer& server = *running;

  // 8 threads with 8 connections each make 64 connections, and 200 rounds on each make 12800
  // requests.
  constexpr int kThreads = 8, kConnsPerThread = 8, kRounds = 200;
  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      std::vector<Client> conns;
      for (int i = 0; i < kConnsPerThread; ++i) {
        // A failed Dial is not reported here, but that connection's 200 requests are then missing
        // from the count of calls checked at the end.
        if (auto c = Client::Dial(server.Port())) conns.push_back(std::move(*c));
      }
      for (int round = 0; round < kRounds; ++round) {
        // Sends on all its connections before reading from any, so that the worker has requests of
        // many connections in hand at the same time.
        for (std::size_t i = 0; i < conns.size(); ++i) {
          conns[i].Send(RequestText("GET", fmt::format("/{}/{}/{}", t, i, round)));
        }
        for (std::size_t i = 0; i < conns.size(); ++i) {
          // The body names thread, connection and round, so an answer that went to the wrong
          // connection, or came a round late, counts as wrong and not as a success.
          const auto a = conns[i].Read();
          if (!a) {
            missing++;
          } else if (a->body != fmt::format("GET /{}/{}/{}", t, i, round)) {
            wrong++;
          }
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(handler.calls, kThreads * kConnsPerThread * kRounds);
}

TEST(Server, ServesTheOtherConnectionsOfAWorkerWhileOnePipelinesFlatOut) {
  EchoHandler handler;
  const auto server = serveOnOneWorker(handler);
  ASSERT_TRUE(server);
  auto flood = Client::Dial(server->Port());
  ASSERT_TRUE(flood);
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += RequestText("GET", "/flood");
  // Set by whichever side ends first: the sender when it gives up or the time runs out, or the
  // test once it has what it needs. While it is still false, the flood is running.
  std::atomic<bool> stop{false};
  std::atomic<long> floodAnswered{0};
  // Ends the flood after 20 seconds even when the other connection gets no answer, so that a
  // starving worker makes the test fail and not hang.
  const Clock::time_point limit = Clock::now() + 20s;
  std::thread sender([&] {
    while (!stop && Clock::now() < limit && flood->Send(batch)) {
    }
    stop = true;
  });
  std::thread reader([&] {
    char buffer[1 << 16];
    while (!stop) {
      // Does not block, so that the loop comes back to look at stop even when no answers arrive.
      const ssize_t n = ::recv(flood->Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        // Counts bytes, not answers; the wait below goes on until a mebibyte of them has come
        // back.
        floodAnswered += n;
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
  });
  // The flood is under way once its first answers are back.
  while (floodAnswered < (1 << 20) && !stop) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(stop) << "the flood ended before it began";

  auto other = Client::Dial(server->Port());
  ASSERT_TRUE(other);
  const auto a = other->RoundTrip(RequestText("GET", "/other"));
  // Read before stop is set in the next line, which would hide whether the sender had already
  // ended by itself. Without this, an answer given only after the flood would pass as a success.
  const bool floodWentOn = !stop;
  stop = true;
  ::shutdown(flood->Fd(), SHUT_RDWR);  // wakes the sender if it waits for the socket
  sender.join();
  reader.join();
  // Checked only after both joins, because leaving the test with a thread still running would end
  // the whole process.
  ASSERT_TRUE(a) << "no answer while the other connection flooded the worker";
  EXPECT_EQ(a->body, "GET /other");
  EXPECT_TRUE(floodWentOn) << "answered only once the flood had ended";
}

TEST(Server, WaitsForRequestsThatArriveInPieces) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  // The cuts fall where a parser has to remember something: inside the method, between CR and LF,
  // inside a body, and inside a chunk size. The last request sends "1" and then "0\r\n": the size
  // is hexadecimal 10, so 16 bytes follow, and a server that took the "1" for the whole number
  // would lose its place.
  const std::vector<std::vector<std::string>> kRequests = {
      {"GE", "T /a HTTP/1.1\r", "\nHost: a\r\n", "\r", "\n"},
      {"POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc", "def"},
      {"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1", "0\r\n0123456789", "abcdef\r\n0\r",
       "\n\r\n"},
  };
  for (const auto& pieces : kRequests) {
    SCOPED_TRACE(pieces.front());
    for (const std::string& piece : pieces) {
      // No answer may come before the request, body included, is complete.
      EXPECT_TRUE(c->StaysSilent(30ms));
      ASSERT_TRUE(c->Send(piece));
    }
    const auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    // No Connection field means that the connection stays open, which the next request in the list
    // depends on, as all three share it.
    EXPECT_EQ(a->Field("Connection"), std::nullopt);
  }
  EXPECT_EQ(handler.calls, 3);
}

TEST(Server, ThrowsAwaySmallUnreadBodiesAndClosesAfterLargeOnes) {
  constexpr std::size_t kLimit = 256 * 1024;
  // Builds a chunked body of size bytes in chunks of at most 10000. For 262144 that is 26 chunks
  // with the size line "2710" and one of 2144 bytes with "860", sizes being hexadecimal.
  const auto chunked = [](std::size_t size, std::string_view trailer = "") {
    std::string body;
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, 10000);
      body += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'b'));
      left -= n;
    }
    // The last chunk, then the trailer, then the empty line. A trailer passed in must bring its
    // own line end; with size 0 this is the whole body.
    return body + "0\r\n" + std::string(trailer) + "\r\n";
  };
  const auto withLength = [](std::size_t size) {
    // Gives the header line and the matching body as a pair, so that the two cannot disagree.
    return std::make_pair(fmt::format("Content-Length: {}\r\n", size), std::string(size, 'b'));
  };
  struct Case {
    std::string_view name;
    std::string fields, body;
    bool closes;
  };
  // A length is judged from the header, and one that equals the limit is already too much; a
  // chunked body may reach it. Malformed framing closes at any size, since nobody can tell where
  // the next request would begin.
  const Case kCases[] = {
      {"10 bytes", withLength(10).first, withLength(10).second, false},
      {"just under the limit", withLength(kLimit - 1).first, withLength(kLimit - 1).second, false},
      {"at the limit", withLength(kLimit).first, withLength(kLimit).second, true},
      {"a mebibyte", withLength(1 << 20).first, withLength(1 << 20).second, true},
      {"chunked, small", "Transfer-Encoding: chunked\r\n", chunked(100), false},
      {"chunked, with a trailer", "Transfer-Encoding: chunked\r\n", chunked(100, "X-Sum: 1\r\n"), false},
      {"chunked, just under the limit", "Transfer-Encoding: chunked\r\n", chunked(kLimit - 1), false},
      // Unlike a length, a chunked body's size is known only once it has ended: one of the limit's size ends
      // in time.
      {"chunked, at the limit", "Transfer-Encoding: chunked\r\n", chunked(kLimit), false},
      {"chunked, a byte over the limit", "Transfer-Encoding: chunked\r\n", chunked(kLimit + 1), true},
      {"chunked, over the limit", "Transfer-Encoding: chunked\r\n", chunked(kLimit + 10000), true},
      {"chunked, malformed", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", true},
      {"chunked, a quote left open on a chunk's line", "Transfer-Encoding: chunked\r\n", "1;a=\"q\r\nb\r\n0\r\n\r\n",
       true},
      {"chunked, a quote left open on the last chunk's line", "Transfer-Encoding: chunked\r\n", "0;a=\"q\r\n\r\n",
       true},
  };
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    // The body is sent from another thread, as a server that stops reading may leave a large one stuck.
    std::thread sender([&] { c->Send(RequestText("POST", "/up", k.fields) + k.body); });
    const auto a = c->Read();
    if (a) {
      EXPECT_EQ(a->body, "POST /up");
      // The answer has to announce what happens next: "close" when the rest of the body is not
      // taken, and no field at all when the connection goes on.
      EXPECT_EQ(a->Field("Connection"), k.closes ? std::optional<std::string>("close") : std::nullopt);
    } else {
      ADD_FAILURE() << "no answer";
    }
    if (k.closes) {
      EXPECT_TRUE(c->WaitClosed());
    } else {
      // The body is gone entirely: the next request on the connection is answered.
      const auto b = c->RoundTrip(RequestText("GET", "/next"));
      ASSERT_TRUE(b);
      EXPECT_EQ(b->body, "GET /next");
    }
    // Ends the client's sending side before the join, so that a sender still stuck in Send with a
    // large body comes free.
    c->CloseWrite();
    sender.join();
  }
}

TEST(Server, BoundsTheChunkedFramingApartFromTheBody) {
  const std::string head = "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk-size line of size bytes, its line end included.
  const auto lineOf = [](std::size_t size) { return "1;" + std::string(size - 4, 'e') + "\r\nx\r\n"; };
  // A last chunk whose trailer section, its final empty line included, is size bytes.
  const auto trailerOf = [](std::size_t size) { return "0\r\nX: " + std::string(size - 7, 't') + "\r\n\r\n"; };
  // 61440 chunks of 6 bytes each: 61440 bytes of body wrapped in 307200 bytes of framing. That is
  // more than the 256 KiB at which an unread body makes the server close, so the case passes only
  // when framing is not counted as body.
  std::string oneByteChunks;
  for (int i = 0; i < 60 * 1024; ++i) oneByteChunks += "1\r\nx\r\n";
  struct Case {
    std::string_view name;
    std::string body;
    bool usable;  // the connection carries the next request
  };
  // A chunk-size line has to stay below 4096 bytes, line end included, while a trailer section may
  // be exactly 4096. Leading zeros count like any other byte: 4093 zeros, the "1" and the line end
  // make 4096 and are refused; 4093 zeros with the line end alone make 4095 and pass.
  const Case kCases[] = {
      {"chunk-size line just under 4 KiB", lineOf(4095) + "0\r\n\r\n", true},
      {"chunk-size line of 4 KiB", lineOf(4096) + "0\r\n\r\n", false},
      {"chunk-size line of 4 KiB by leading zeros", std::string(4093, '0') + "1\r\nx\r\n0\r\n\r\n", false},
      {"last chunk's line of 4 KiB by leading zeros", std::string(4094, '0') + "\r\n\r\n", false},
      {"last chunk's line just under 4 KiB", std::string(4093, '0') + "\r\n\r\n", true},
      {"trailer section of 4 KiB", trailerOf(4096), true},
      {"trailer section over 4 KiB", trailerOf(4097), false},
      {"60 KiB as 1-byte chunks", oneByteChunks + "0\r\n\r\n", true},
  };
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    // The whole body is sent before the answer is read, so the test looks at how the connection
    // continues and not at when the answer comes.
    ASSERT_TRUE(c->Send(head + k.body));
    const auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "POST /up");
    if (k.usable) {
      EXPECT_EQ(a->Field("Connection"), std::nullopt);
      const auto b = c->RoundTrip(RequestText("GET", "/next"));
      ASSERT_TRUE(b);
      EXPECT_EQ(b->body, "GET /next");
    } else {
      EXPECT_EQ(a->Field("Connection"), "close");
      EXPECT_TRUE(c->WaitClosed());
    }
  }
}

TEST(Server, EndsTheConnectionWhenChunkedFramingNeverEnds) {
  struct Case {
    // start is sent once, right behind the header block, and filler is then repeated for as long
    // as the server takes it.
    std::string_view name, start, filler;
  };
  // The first four never finish the line or section they are in. The last one does: every chunk in
  // it is complete and its line short, so only a bound on the sum of the framing ends it.
  constexpr Case kCases[] = {
      {"chunk-size line without an end", "1;", "a"},
      {"blanks after the chunk size", "1", " "},
      {"trailer field without an end", "0\r\nX: ", "a"},
      {"trailer fields without an end", "0\r\n", "X: a\r\n"},
      {"1-byte chunks with long extensions", "",
       "1;eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\r\nx\r\n"},
  };
  // 67108864 bytes. The sender stops there by itself, so a server without a bound makes the test
  // fail instead of running on.
  constexpr std::size_t kAttack = 64 << 20;  // far more than a connection may hold
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    // Holds whole fillers only, at least 64 KiB of them, so that repeating the block repeats the
    // pattern without a break and each Send moves a good amount.
    std::string block;
    while (block.size() < 64 * 1024) block += k.filler;
    std::atomic<std::size_t> sent{0};
    // Runs beside the reading below, since the answer is due while the client is still sending.
    // The loop ends when Send fails, which is how the server's close reaches it.
    std::thread sender([&] {
      if (!c->Send(RequestText("POST", "/up", "Transfer-Encoding: chunked\r\n") + std::string(k.start))) return;
      while (sent < kAttack && c->Send(block)) sent += block.size();
    });
    const auto a = c->Read(false, 20s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Field("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed(20s));
    sender.join();
    // Counts the blocks that Send accepted in full. Less than the whole amount means that the
    // server stopped reading before the client ran out.
    EXPECT_LT(sent, kAttack) << "the server took all that was sent";
  }
}

TEST(Server, AnswersExpectContinueAtOnceAndCloses) {
  struct Case {
    std::string_view name, request;
    bool closes;
  };
  // The first three send no body, so a server that waited for it would not answer at all. Their
  // connection has to close, because the client may or may not send the body after the final
  // answer, and the server could not tell it from a next request. Where the body is there already,
  // or none is announced, the field changes nothing.
  constexpr Case kCases[] = {
      {"with a length", "POST /e HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", true},
      {"chunked, any letter case",
       "POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\n", true},
      {"among other tokens", "POST /e HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue, x\r\n\r\n",
       true},
      // Without a body there is nothing to go ahead with: an ordinary request.
      {"without a body", "GET /e HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false},
      {"empty Expect", "POST /e HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect:\r\n\r\nabc", false},
      {"HTTP/1.0 sends its body anyway",
       "POST /e HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc", false},
  };
  EchoHandler handler;
  RunningServer server(handler);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    const auto a = c->RoundTrip(k.request);
    ASSERT_TRUE(a);
    EXPECT_NE(a->status, 100);
    EXPECT_EQ(a->status, 200);
    if (k.closes) {
      EXPECT_EQ(a->Field("Connection"), "close");
      EXPECT_TRUE(c->WaitClosed());
    } else {
      // Compares with "close" and does not ask for an absent field, as the HTTP/1.0 case stays
      // open and may say "keep-alive".
      EXPECT_NE(a->Field("Connection"), "close");
      EXPECT_TRUE(c->StaysSilent(50ms));
    }
  }
}

TEST(Server, WritesLargeAnswersWholeToSlowReaders) {
  // 8 MiB, so that one answer cannot fit into the socket buffers and has to be written in many
  // parts as the client reads.
  const std::string big(8 << 20, 'x');
  FuncHandler handler([&](Response& w, const Request&) { w.Write(big); });
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  // Two requests at once: the second answer must wait behind the first, which fills the socket.
  ASSERT_TRUE(c->Send(RequestText("GET", "/1") + RequestText("GET", "/2")));
  // The client reads nothing for 200 ms, so the first answer gets stuck halfway with the second
  // request already waiting.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 2; ++i) {
    const auto a = c->Read(false, 10s);
    ASSERT_TRUE(a);
    // The size is compared apart from the content, so a truncated answer is reported as two
    // numbers and not only as megabytes of text.
    EXPECT_EQ(a->body.size(), big.size());
    EXPECT_EQ(a->body, big);
  }
}

// A client that sends more after a request that asks for the close, in a later write than the request's, must
// still get the whole answer: a close with those bytes unread would reset the connection and throw away what
// of the answer the kernel had not sent yet.
TEST(Server, WritesAClosingAnswerWholeWhenTheClientSentMoreAfterItsRequest) {
  const std::string big(8 << 20, 'x');
  FuncHandler handler([&](Response& w, const Request&) { w.Write(big); });
  RunningServer server(handler);
  // The two ways to ask for the close: the explicit field, and HTTP/1.0 without keep-alive.
  for (const std::string_view request :
       {"GET /1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET /1 HTTP/1.0\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(request);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(request));
    std::this_thread::sleep_for(100ms);  // the answer fills the socket
    // Goes out while the answer is stuck in the full socket, so that unread bytes lie at the
    // server when it has finished writing and turns to closing.
    ASSERT_TRUE(c->Send(RequestText("GET", "/2")));
    std::this_thread::sleep_for(100ms);
    const auto a = c->Read(false, 10s);
    ASSERT_TRUE(a) << "the answer was cut short";
    EXPECT_EQ(a->body.size(), big.size());
  }
}

TEST(Server, DatesAnswersThatWaitedForTheSocketWhenTheyAreMade) {
  const std::string big(8 << 20, 'x');  // more than the sockets buffer
  FuncHandler handler([&](Response& w, const Request&) { w.Write(big); });
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(RequestText("GET", "/1") + RequestText("GET", "/2")));
  // The second request waits behind the first answer, which waits for this client to read.
  std::this_thread::sleep_for(2500ms);
  // Taken before the client reads its first byte. Both clocks count whole seconds, so equal values
  // pass, while a date from before the pause of 2.5 seconds lies at least 2 seconds back and
  // fails.
  const std::time_t resumed = std::time(nullptr);
  for (int i = 0; i < 2; ++i) {
    const auto a = c->Read(false, 10s);
    ASSERT_TRUE(a);
    // Only the second answer is looked at; the first was made before the pause and rightly carries
    // the earlier time.
    if (i == 1) {
      EXPECT_GE(dateOf(*a), resumed) << "dated before the pause: " << a->Field("Date").value_or("");
    }
  }
}

TEST(Server, DatesAnAnswerThatWaitedForItsBodyOnceTheBodyIsGone) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  // Half of the announced body. The handler takes no body, but the answer waits until the server
  // has read and dropped all 10 bytes.
  ASSERT_TRUE(c->Send(RequestText("POST", "/up", "Content-Length: 10\r\n") + "12345"));
  std::this_thread::sleep_for(2500ms);
  // Taken before the rest is sent, so that an answer completed by those bytes cannot be dated
  // earlier than this.
  const std::time_t resumed = std::time(nullptr);
  ASSERT_TRUE(c->Send("67890"));
  const auto a = c->Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /up");
  EXPECT_GE(dateOf(*a), resumed) << "dated before the body came: " << a->Field("Date").value_or("");
}

TEST(Server, ListensOnTheAddressesItCanAndFailsOnTheOthers) {
  struct Case {
    std::string_view address;
    std::vector<std::string> reachableAt;  // empty: the listen must fail
  };
  // Both unspecified addresses, and the empty host, are reachable over IPv4 and IPv6 alike. An
  // empty port counts as 0. Nothing is trimmed or guessed: blanks, an IPv6 literal without its
  // brackets, a missing port and 65536, one above the highest port, all make the listen fail.
  const Case kCases[] = {
      {"127.0.0.1:0", {"127.0.0.1"}},
      {":0", {"127.0.0.1", "::1"}},
      {"[::1]:0", {"::1"}},
      {"localhost:0", {"127.0.0.1"}},
      {"0.0.0.0:0", {"127.0.0.1", "::1"}},
      {"[::]:0", {"127.0.0.1", "::1"}},
      {"127.0.0.1:", {"127.0.0.1"}},
      {"127.0.0.1:abc", {}},
      {"::1:0", {}},
      {" 127.0.0.1:0", {}},
      {"127.0.0.1 :0", {}},
      {"127.0.0.1", {}},
      {"127.0.0.1:65536", {}},
      {"[::1]", {}},
      {"[::1:0", {}},
      {"[::1]0", {}},
      {"192.0.2.1:0", {}},  // an address of no local interface
  };
  EchoHandler handler;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.address);
    RunningServer server(handler, std::string(k.address));
    if (k.reachableAt.empty()) {
      EXPECT_EQ(server.Port(), 0);
      const auto result = server.Result();
      // Two layers: the outer optional says whether Serve has returned, the inner result whether
      // it returned an error.
      ASSERT_TRUE(result) << "still serving";
      ASSERT_FALSE(*result);
      // Failing to listen must be told apart from an orderly stop, which callers recognise by
      // ServerClosed.
      EXPECT_FALSE(result->error().Is(ServerClosed()));
      // rfind with position 0 can match only at the very start, so this asks whether the text
      // begins with the address as it was given; the reason after it depends on the system.
      EXPECT_EQ(result->error().Text().rfind(fmt::format("listening on {}: ", k.address), 0), 0u)
          << result->error().Text();
      continue;
    }
    ASSERT_NE(server.Port(), 0);
    for (const std::string& host : k.reachableAt) {
      SCOPED_TRACE(host);
      auto c = Client::Dial(server.Port(), host);
      ASSERT_TRUE(c);
      const auto a = c->RoundTrip(RequestText("GET", "/"));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 200);
    }
  }
}

TEST(Server, SecondServerOnTheSamePortFailsToListen) {
  EchoHandler handler;
  RunningServer first(handler);
  // Needed for the next line: with port 0 the second server would be given a free port and would
  // listen without trouble.
  ASSERT_NE(first.Port(), 0);
  RunningServer second(handler, fmt::format("127.0.0.1:{}", first.Port()));
  const auto result = second.Result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_FALSE(result->error().Is(ServerClosed()));
  // The first one still answers.
  auto c = Client::Dial(first.Port());
  ASSERT_TRUE(c);
  // The failed attempt must not have disturbed the server that holds the port.
  EXPECT_TRUE(c->RoundTrip(RequestText("GET", "/")));
}

TEST(Server, ServeAfterShutdownReturnsServerClosedAtOnce) {
  EchoHandler handler;
  Server server("127.0.0.1:0", handler);
  // Shutdown comes before any Serve here, so the server has to remember it: the Serve below must
  // not listen at all.
  ASSERT_TRUE(server.Shutdown(Clock::now() - 1s));  // nothing active: success even past the deadline
  const Clock::time_point start = Clock::now();
  const auto served = server.Serve();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ServerClosed()));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(server.Port(), 0);
}

TEST(Server, ShutdownClosesIdleConnectionsAtOnce) {
  EchoHandler handler;
  RunningServer server(handler);
  std::vector<Client> idle;
  for (int i = 0; i < 4; ++i) {
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    // A complete exchange makes the connection idle. One that has not sent anything yet counts as
    // new and would hold up the shutdown for about five seconds.
    ASSERT_TRUE(c->RoundTrip(RequestText("GET", "/")));
    idle.push_back(std::move(*c));
  }
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(server.Get().Shutdown(start + 10s));
  // Far below the deadline of 10 s, so a shutdown that waited for the clients to leave would show.
  EXPECT_LT(Clock::now() - start, 1s);
  for (Client& c : idle) EXPECT_TRUE(c.WaitClosed(1s));
  const auto result = server.Result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ServerClosed()));
  // The listener is gone too.
  EXPECT_EQ(server.Get().Port(), 0);
}

TEST(Server, ShutdownReportsTheDeadlineWhenARequestStaysUnfinished) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  // Without the empty line the request is incomplete, which makes the connection an active one
  // that a shutdown waits for and does not cut.
  ASSERT_TRUE(c->Send("GET /slow HTTP/1.1\r\nHost: a\r\n"));  // the header block never ends
  ASSERT_TRUE(c->StaysSilent(50ms));
  const Clock::time_point start = Clock::now();
  const auto shut = server.Get().Shutdown(start + 200ms);
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(DeadlineExceeded()));
  // Checked from both sides: the shutdown must use the time it was given, and must not go on
  // waiting much beyond it.
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 2s);
  // Left open: the request can still finish, and its answer closes the connection.
  ASSERT_TRUE(c->Send("\r\n"));
  const auto a = c->Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /slow");
  EXPECT_EQ(a->Field("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST(Server, ShutdownLetsARequestInFlightFinish) {
  std::mutex mu;
  std::condition_variable cv;
  // Both are read and written under mu only. entered tells the test that the call has begun, and
  // release lets the call go on.
  bool entered = false, release = false;
  FuncHandler handler([&](Response& w, const Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Bounded, so that a test that fails before it releases the call does not leave a server
    // thread waiting for good. The wait gives up the lock meanwhile, which is what lets the test
    // set release.
    cv.wait_for(lock, 10s, [&] { return release; });
    w.Write("done");
  });
  RunningServer server(handler);
  auto busy = Client::Dial(server.Port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(RequestText("GET", "/")));
  {
    std::unique_lock lock(mu);
    // The shutdown must not start before the call is inside the handler; otherwise it could find
    // nothing in flight and the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  std::promise<errors::Result<>> shut;
  std::thread stopper([&] { shut.set_value(server.Get().Shutdown(Clock::now() + 10s)); });
  auto future = shut.get_future();
  // A timeout is the expected outcome: Shutdown has to be still waiting after 200 ms, as the call
  // has not been released.
  EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout) << "returned while a request was in flight";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const auto a = busy->Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "done");
  // The request came before the shutdown, but its answer is given during it and so announces the
  // close.
  EXPECT_EQ(a->Field("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed());
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  stopper.join();
}

TEST(Server, ServesConnectionsAcceptedAsTheShutdownBegins) {
  EchoHandler handler;
  int served = 0;
  // Connecting and shutting down race each other, and a single round shows just one outcome, so
  // 120 rounds are run to meet the rare orders as well.
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    RunningServer server(handler);
    // A plain socket, because the test has to tell a refused connection from a reset one by the
    // results of the system calls.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::promise<errors::Result<>> shut;
    std::thread stopper([&] { shut.set_value(server.Get().Shutdown(Clock::now() + 10s)); });
    // Connects as the listener closes: refused when it has closed, or reset by the kernel when the
    // listener closed with the connection still in its queue. A connection that the server took is new and
    // silent, and stays open for its request.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    pollfd p{fd, POLLIN, 0};
    // Silence for 20 ms means that the connection is still open. Any event in that time is a close
    // or a reset, since the server has no reason to send before a request.
    const bool quiet = connected && ::poll(&p, 1, 20) == 0;
    bool reset = false;
    if (connected && !quiet) {
      char byte;
      // Only a reset is acceptable, which the kernel sends for connections left in the listener's
      // queue. An orderly close would make recv return 0 and would come from the server itself.
      reset = ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
      EXPECT_TRUE(reset) << "the server closed a connection that it had accepted";
    }
    std::string answer;
    if (quiet) {
      const std::string request = RequestText("GET", "/late");
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      char buffer[4096];
      ssize_t n = 0;
      // Ends on the full answer, on 5 seconds of silence, on a close or on an error. n keeps the
      // last result of recv, and the check after the loop uses it to recognise a reset.
      while (answer.find("GET /late") == std::string::npos && ::poll(&p, 1, 5000) == 1 &&
             (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
      }
      // A connection that the kernel completed only after the listener was gone is reset once it sends.
      const bool resetOnSend = n < 0 && errno == ECONNRESET && answer.empty();
      if (!resetOnSend) {
        EXPECT_NE(answer.find("GET /late"), std::string::npos) << "no answer: " << answer;
        ++served;
      }
    }
    ::close(fd);
    stopper.join();
    // The shutdown has to succeed in every round, whatever became of the connection.
    EXPECT_TRUE(shut.get_future().get());
  }
  // Without this, a run in which every connection was refused or reset would pass without testing
  // anything.
  EXPECT_GT(served, 0) << "no round had a connection to serve";
}

// A client that has not read its answer yet, and keeps sending, loses the answer when the server closes a
// connection that has unread input: the kernel resets it.
TEST(Server, LingersAfterAClosingAnswerAlsoDuringTheShutdown) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  // A body too long to throw away: the answer closes the connection at once, while the body goes on.
  ASSERT_TRUE(c->Send(RequestText("POST", "/big", "Content-Length: 100000000\r\n")));
  // 65536 of the announced 100000000 bytes: enough for the server to have input that it leaves
  // unread, with far more to come.
  ASSERT_TRUE(c->Send(std::string(64 * 1024, 'b')));
  std::this_thread::sleep_for(50ms);  // the answer is written and the server lingers
  std::promise<errors::Result<>> shut;
  std::thread stopper([&] { shut.set_value(server.Get().Shutdown(Clock::now() + 10s)); });
  std::this_thread::sleep_for(100ms);
  // More input once the shutdown has begun. If the server cut its linger short and closed now,
  // these bytes would cause the reset that destroys the unread answer.
  ASSERT_TRUE(c->Send(std::string(1024, 'b')));
  const auto a = c->Read();
  stopper.join();
  ASSERT_TRUE(a) << "the answer was lost";
  EXPECT_EQ(a->body, "POST /big");
  EXPECT_EQ(a->Field("Connection"), "close");
  EXPECT_TRUE(shut.get_future().get());
}

TEST(Server, ShutdownLetsAnAnswerBeingWrittenFinishWholeWhenTheNextRequestCameMeanwhile) {
  const std::string big(8 << 20, 'x');
  // Both branches become a string_view, so the 8 MiB are not copied just to choose between them.
  FuncHandler handler(
      [&](Response& w, const Request& r) { w.Write(r.Path() == "/big" ? std::string_view(big) : "small"); });
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(RequestText("GET", "/big")));
  // The answer has been made, before the shutdown below begins: its first bytes are here. Then it fills the
  // socket.
  pollfd first{c->Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 10'000), 1);
  std::this_thread::sleep_for(100ms);
  // Arrives while the first answer is still being written and before the shutdown starts, so the
  // server owes an answer to it too.
  ASSERT_TRUE(c->Send(RequestText("GET", "/next")));
  std::promise<errors::Result<>> shut;
  std::thread stopper([&] { shut.set_value(server.Get().Shutdown(Clock::now() + 10s)); });
  std::this_thread::sleep_for(100ms);
  const auto a = c->Read(false, 10s);
  stopper.join();
  ASSERT_TRUE(a) << "the answer was cut short";
  EXPECT_EQ(a->body.size(), big.size());
  const auto next = c->Read();
  ASSERT_TRUE(next) << "the request that came meanwhile was lost";
  EXPECT_EQ(next->body, "small");
  // Only the second answer can carry this: the first was made before the shutdown and its header
  // had already left.
  EXPECT_EQ(next->Field("Connection"), "close");
  EXPECT_TRUE(shut.get_future().get());
}

TEST(Server, LingersForHalfASecondAtMost) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  const auto a = c->RoundTrip(RequestText("GET", "/", "Connection: close\r\n"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(c->WaitClosed());  // its sending side only
  // The server reads and throws away what still comes, until it closes its side for good; then the kernel
  // refuses more.
  bool refused = false;
  // Sends a byte every 20 ms until the kernel refuses one. The first byte after the server's final
  // close can still succeed, as it only provokes the reset; a later one fails. MSG_NOSIGNAL turns
  // that into an error return, where a SIGPIPE would end the process.
  for (const Clock::time_point limit = Clock::now() + 10s; !refused && Clock::now() < limit;) {
    refused = ::send(c->Fd(), "x", 1, MSG_NOSIGNAL) < 0;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused) << "still lingering after 10 s";
}

TEST(Server, SilentNewConnectionHoldsUpAShutdownForFiveSecondsOnly) {
  EchoHandler handler;
  RunningServer server(handler);
  // Connects and sends nothing, so that to the server a request may still be on its way, unlike on
  // an idle connection that has had its answer.
  auto silent = Client::Dial(server.Port());
  ASSERT_TRUE(silent);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(server.Get().Shutdown(start + 30s));
  const auto took = Clock::now() - start;
  // The wait is about five seconds; the bounds leave a second below and two above for timers and a
  // busy machine. Success long before the deadline of 30 s shows that the wait has a limit of its
  // own.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(silent->WaitClosed(1s));
}

TEST(Server, DestroyedWhileServingWithConnectionsOpen) {
  EchoHandler handler;
  // Uses Server directly, as this test has to destroy the object while another thread is still
  // inside its Serve.
  auto server = std::make_unique<Server>("127.0.0.1:0", handler);
  std::promise<errors::Result<>> served;
  std::thread serving([&] { served.set_value(server->Serve()); });
  const Clock::time_point deadline = Clock::now() + 5s;
  while (server->Port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Port is nonzero only while Serve listens, so from here on the serving thread is certainly
  // inside Serve when the server is destroyed.
  ASSERT_NE(server->Port(), 0);
  auto idle = Client::Dial(server->Port());
  auto partial = Client::Dial(server->Port());
  auto silent = Client::Dial(server->Port());
  ASSERT_TRUE(idle && partial && silent);
  // Brings the three connections into different states: idle after an answer, in the middle of a
  // request, and connected without a byte.
  ASSERT_TRUE(idle->RoundTrip(RequestText("GET", "/")));
  ASSERT_TRUE(partial->Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(partial->StaysSilent(20ms));
  // The destructor waits for Serve to return, so the thread joined next has nothing left to do
  // with the object.
  server.reset();
  serving.join();
  auto result = served.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ServerClosed()));
  for (Client* c : {&*idle, &*partial, &*silent}) EXPECT_TRUE(c->WaitClosed(2s));
}

TEST(Server, RetriesAcceptingWhenOutOfDescriptors) {
  EchoHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  // A full exchange first, so that the server is up and working before the descriptors run out.
  ASSERT_TRUE(c->RoundTrip(RequestText("GET", "/")));

  // Use up every descriptor the process may have, so that the server cannot accept the next connection.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Opened before the descriptors are used up; afterwards the test itself could not get one for
  // its client.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ::testing::internal::CaptureStderr();
  rlimit low = saved;
  // Lowers the soft limit only, so that the loop below gets to the end quickly and the old value
  // can be restored.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the server cannot accept: the kernel completes the connection and leaves it
  // in the listener's queue, where it has to survive until descriptors are free again.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Several failed attempts, 5, 10, 20, 40 ms... apart: the first two even on a machine busy enough to delay
  // the server's timers a good deal.
  std::this_thread::sleep_for(400ms);
  for (const int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Checked only now, because failing earlier would have left the lowered limit and the used-up
  // descriptors to the tests that follow.
  ASSERT_EQ(connected, 0);

  const std::string request = RequestText("GET", "/late");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  const Clock::time_point deadline = Clock::now() + 5s;
  while (got.find("GET /late") == std::string::npos && Clock::now() < deadline) {
    // 100 ms, so that recv returns regularly and the loop can check its deadline.
    timeval tv{0, 100000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(client);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(got.find("GET /late"), std::string::npos) << "the connection was never served";
  // The first retry is announced with 5 ms and the next with 10 ms: the pause grows, so that the
  // server does not spin while there is nothing it can do.
  EXPECT_NE(log.find("http: Accept error: Too many open files; retrying in 5ms"), std::string::npos) << log;
  EXPECT_NE(log.find("retrying in 10ms"), std::string::npos) << log;
}

// Holds every request in its handler until Release, counting those inside and the threads they came on.
class HoldingHandler : public Handler {
 public:
  void ServeHTTP(Response& w, const Request&) override {
    std::unique_lock lock(mu_);
    threads_.insert(std::this_thread::get_id());
    ++inside_;
    // Calls and the waiting test share one condition variable, so everyone is woken and looks at
    // its own condition again.
    changed_.notify_all();
    // Gives up mu_ while it waits; otherwise a second call could not get in and there would be at
    // most one inside. After 10 seconds the call goes on even without a release.
    changed_.wait_for(lock, 10s, [this] { return released_; });
    --inside_;
    w.Write("ok");
  }
  // True once n requests are inside at the same time, within 5 seconds.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    // Asks for exactly n, not for at least n, so more calls than expected do not count as success.
    return changed_.wait_for(lock, 5s, [&] { return inside_ == n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays set, so calls that arrive after the release pass straight through.
    released_ = true;
    changed_.notify_all();
  }
  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool released_ = false;
  std::set<std::thread::id> threads_;
};

// Restricts the calling thread, and the threads it starts, to its first n CPUs until destroyed.
class FirstCPUs {
 public:
  explicit FirstCPUs(int n) {
    EXPECT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    // Stops after n CPUs or at the end of the set, whichever comes first. With 2, 3 and 5 allowed,
    // n = 2 gives 2 and 3; n = 4 gives just those three, which is why tests ask Usable first.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    EXPECT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
  }
  // Acts on the calling thread, so the object has to be destroyed on the thread that made it.
  // Threads started in between keep the narrow mask.
  ~FirstCPUs() { EXPECT_EQ(::sched_setaffinity(0, sizeof saved_, &saved_), 0); }
  static int Usable() {
    cpu_set_t set;
    // A failure counts as 0 CPUs, so tests that need several are skipped and not run on a wrong
    // assumption.
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  }

 private:
  cpu_set_t saved_;
};

TEST(Server, RunsOneWorkerPerUsableCPU) {
  if (FirstCPUs::Usable() < 2) GTEST_SKIP() << "needs two CPUs";
  std::mutex mu;
  std::set<std::thread::id> threads;
  FuncHandler handler([&](Response& w, const Request&) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    w.Write("ok");
  });
  // An optional, so that the server can be started inside the block below and live on after it.
  std::optional<RunningServer> server;
  {
    // Bounds only the start of the server: its threads inherit the two CPUs, and at the end of the
    // block this thread, and the clients it starts, have all of theirs back.
    FirstCPUs two(2);
    server.emplace(handler);
  }
  // The workers accept for themselves, each what it gets to first, so many clients at once reach both.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 32; ++t) {
    clients.emplace_back([&] {
      auto c = Client::Dial(server->Port());
      if (!c) return;
      // Adds 1 for each answered request, so the total is 32 * 20 = 640 when none was lost.
      for (int i = 0; i < 20; ++i) answered += c->RoundTrip(RequestText("GET", "/")).has_value();
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(answered, 32 * 20);
  // One event loop for each worker, and the serving thread's own: the workers, counted exactly, whichever
  // threads ran their calls.
  int loops = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may vanish between the listing and this call; with ec that gives an empty path,
    // which is not counted, in place of an exception.
    if (std::filesystem::read_symlink(fd.path(), ec).string() == "anon_inode:[eventpoll]") ++loops;
  }
  // Two workers and the serving thread. The count covers the whole process, so an epoll descriptor
  // left open elsewhere in it would change it as well.
  EXPECT_EQ(loops, 3);
  std::lock_guard lock(mu);
  // Both workers called the handler; a call whose thread was preempted for long may have had its worker go on
  // under a spare thread, which then called it as well.
  EXPECT_GE(threads.size(), 2u);
}

TEST(Server, SpreadsConnectionsOpenedOneAfterAnotherOverItsWorkers) {
  if (FirstCPUs::Usable() < 4) GTEST_SKIP() << "needs four CPUs";
  std::mutex mu;
  // Each connection makes one request, so calls per thread stand for connections per worker.
  std::map<std::thread::id, int> served;  // one request on each connection
  FuncHandler handler([&](Response& w, const Request&) {
    std::lock_guard lock(mu);
    ++served[std::this_thread::get_id()];
    w.Write("ok");
  });
  std::optional<RunningServer> server;
  {
    FirstCPUs four(4);
    server.emplace(handler);
  }
  // As a client's pool grows: each connection opened once the one before has had its answer, all kept. Every
  // worker is waiting when the next one arrives, and the same one must not take them all. On a loaded machine
  // a worker may not be back in epoll yet when the answer has reached the client: the connection waits for
  // them (the four and the server's own loop) for a while, and goes ahead without them after it.
  const auto inEpollWait = [] {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream wchan(task.path() / "wchan");
      std::string where;
      if (wchan >> where && where == "do_epoll_wait") ++n;
    }
    return n;
  };
  std::vector<Client> pool;
  for (int i = 0; i < 16; ++i) {
    // Five are the four workers and the server's own loop. The second is a limit, not a condition:
    // the connection is opened afterwards in either case.
    for (const auto until = Clock::now() + 1s; inEpollWait() < 5 && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    auto c = Client::Dial(server->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->RoundTrip(RequestText("GET", "/"))) << "connection " << i;
    // Kept open to the end, so that the workers really accumulate connections and each new one has
    // to find its place among them.
    pool.push_back(std::move(*c));
  }
  // Four each, in turn, when every worker is waiting in the kernel at each connect; one that is not at that
  // instant (a busy machine) is passed over, so only a skew that leaves the spread behind fails.
  std::lock_guard lock(mu);
  int most = 0;
  for (const auto& [thread, count] : served) most = std::max(most, count);
  // 12 of 16 leaves room for workers that were passed over, but one that took nearly all the
  // connections fails.
  EXPECT_LE(most, 12);
}

TEST(Server, ShutdownServesConnectionsTheKernelCompletedAndThenRefusesNewOnes) {
  HoldingHandler handler;
  std::optional<RunningServer> server;
  {
    FirstCPUs one(1);  // one worker, held up by the first request while the second connection waits
    server.emplace(handler);
  }
  auto first = Client::Dial(server->Port());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Send(RequestText("GET", "/")));
  // Makes sure that the first call is inside the handler before the second client connects.
  ASSERT_TRUE(handler.WaitInside(1));
  auto waiting = Client::Dial(server->Port());  // completed by the kernel, not yet accepted
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->Send(RequestText("GET", "/")));

  // On a thread of its own, because Shutdown does not return before the held call is released
  // further down.
  auto shutdown = std::async(std::launch::async, [&] { return server->Get().Shutdown(Clock::now() + 10s); });
  // Serve is expected to return while the call is still held: it ends with the accepting, not with
  // the last answer.
  const auto served = server->Result();
  ASSERT_TRUE(served) << "Serve did not return";
  ASSERT_FALSE(*served);
  EXPECT_TRUE(served->error().Is(ServerClosed()));
  handler.Release();
  for (Client* c : {&*first, &*waiting}) {
    const auto a = c->Read();
    ASSERT_TRUE(a) << "a connection was lost in the shutdown";
    EXPECT_EQ(a->body, "ok");
    EXPECT_EQ(a->Field("Connection"), "close");
  }
  EXPECT_TRUE(shutdown.get());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "still listening";
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
}

// Holds every call for a path that starts with "/wait" until the test opens it, and answers every request
// with its path; "/wait/throw" throws once let go.
class LatchHandler : public Handler {
 public:
  void ServeHTTP(Response& w, const Request& r) override {
    // By prefix, so that each client can have a path of its own, such as "/wait/7", and recognise
    // its answer.
    if (r.Path().starts_with("/wait")) {
      std::unique_lock lock(mu_);
      ++inside_;
      changed_.notify_all();
      const bool opened = changed_.wait_for(lock, 60s, [&] { return open_; });
      --inside_;
      // The second notification is for tests that wait until nobody is inside any more; the one on
      // entering serves those that wait for a number of calls.
      changed_.notify_all();
      if (!opened) ADD_FAILURE() << "a call waited for a latch that was never opened";
      // Thrown after the count has gone down, so WaitUntilInside(0) comes true for this call as
      // well; the lock is released as the exception leaves the block.
      if (r.Path() == "/wait/throw") throw std::runtime_error("let go, and failed");
    }
    w.SetHeader("Content-Type", "text/plain");
    w.Write(r.Path());
  }

  // True once n calls are held at the same time; false when that does not happen within 60 s.
  bool WaitUntilInside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return inside_ == n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Stays open for good, so a test that needs to hold calls again has to take a new handler.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(Server, AThousandBlockedCallsHoldUpOnlyTheirOwnConnections) {
  constexpr int kBlocked = 1000;
  LatchHandler handler;
  RunningServer server(handler);
  std::vector<Client> clients;
  for (int i = 0; i < kBlocked; ++i) {
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    // Shows that the connection works before its call is held, and gives each a history that the
    // later answers must line up with.
    const auto before = c->RoundTrip(RequestText("GET", fmt::format("/before/{}", i)));
    ASSERT_TRUE(before);
    ASSERT_EQ(before->body, fmt::format("/before/{}", i));
    // The request after the held one waits behind it.
    ASSERT_TRUE(
        c->Send(RequestText("GET", fmt::format("/wait/{}", i)) + RequestText("GET", fmt::format("/after/{}", i))));
    clients.push_back(std::move(*c));
  }
  // All 1000 calls have to be inside together, which is possible only when a blocked call does not
  // occupy one of the few workers.
  ASSERT_TRUE(handler.WaitUntilInside(kBlocked)) << "the calls did not all run at once";

  for (int i = 0; i < 3; ++i) {
    // A fresh connection each time, so that accepting new ones is tested along with answering
    // them.
    auto other = Client::Dial(server.Port());
    ASSERT_TRUE(other);
    const auto a = other->RoundTrip(RequestText("GET", "/other"));
    ASSERT_TRUE(a) << "a connection of nobody's waiting was held up";
    EXPECT_EQ(a->body, "/other");
  }
  handler.Open();
  for (int i = 0; i < kBlocked; ++i) {
    SCOPED_TRACE(i);
    const auto held = clients[i].Read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, fmt::format("/wait/{}", i));
    // A call that was held for long must not cost its connection: no close is announced, and the
    // waiting request behind it is answered next.
    EXPECT_EQ(held->Field("Connection"), std::nullopt);
    const auto after = clients[i].Read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, fmt::format("/after/{}", i));
  }
  EXPECT_TRUE(handler.WaitUntilInside(0));
}

// With a single worker, an answer on another connection while a call is held shows that the worker went on
// without the call's thread; the connection of the call then goes on where it was.
TEST(Server, AConnectionWhoseCallWasTakenOverGoesOnWhereItWas) {
  struct Case {
    std::string_view name;
    std::string first;                // sent before the call is let go
    std::string then;                 // sent after
    std::vector<std::string> bodies;  // of the answers, in order
    bool closes;
  };
  // In the body case the call runs with "hello" there and 5 of the 10 bytes still missing; the
  // answer can be finished only after "world". In the throwing case the answer before the throw
  // still arrives, while the throwing request and the one behind it get none, and the connection
  // closes.
  const Case kCases[] = {
      {"requests before and after it in one write",
       RequestText("GET", "/before") + RequestText("GET", "/wait") + RequestText("GET", "/after"),
       "",
       {"/before", "/wait", "/after"},
       false},
      {"its body still arriving",
       "POST /wait HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello",
       "world" + RequestText("GET", "/after"),
       {"/wait", "/after"},
       false},
      {"the next request arriving in pieces",
       RequestText("GET", "/wait") + "GET /aft",
       "er HTTP/1.1\r\nHost: a\r\n\r\n",
       {"/wait", "/after"},
       false},
      {"the handler throws",
       RequestText("GET", "/before") + RequestText("GET", "/wait/throw") + RequestText("GET", "/after"),
       "",
       {"/before"},
       true},
      {"the request asks to close",
       RequestText("GET", "/wait", "Connection: close\r\n") + RequestText("GET", "/after"),
       "",
       {"/wait"},
       true},
  };
  // Lasts for the whole test, so the server of every case starts with a single worker.
  const OneCPU oneCPU;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // New for each case, because the latch cannot be shut again once it has been opened.
    LatchHandler handler;
    RunningServer server(handler);
    auto held = Client::Dial(server.Port());
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->Send(c.first));
    // The other client connects only once the call holds its thread; before that its answer would
    // prove nothing.
    ASSERT_TRUE(handler.WaitUntilInside(1));
    auto other = Client::Dial(server.Port());
    ASSERT_TRUE(other);
    const auto a = other->RoundTrip(RequestText("GET", "/other"));
    ASSERT_TRUE(a) << "the worker waited for the call";
    EXPECT_EQ(a->body, "/other");

    ::testing::internal::CaptureStderr();
    handler.Open();
    if (!c.then.empty()) {
      ASSERT_TRUE(held->Send(c.then));
    }
    for (const std::string& body : c.bodies) {
      const auto answer = held->Read();
      ASSERT_TRUE(answer) << "no answer " << body;
      EXPECT_EQ(answer->body, body);
      answer->WithoutDate();  // checks that its Date is now's, although the call took long
    }
    // Waits until the handler has been left, so that checks on the closing and on the log do not
    // run ahead of the call.
    ASSERT_TRUE(handler.WaitUntilInside(0));
    if (c.closes) {
      std::string more;
      EXPECT_TRUE(held->WaitClosed(5s, &more)) << "then came: " << more;
    } else {
      // Proves that the connection is still in step after the take-over: a leftover byte of the
      // body or of the split request would spoil this one.
      const auto again = held->RoundTrip(RequestText("GET", "/again"));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "/again");
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The peer's address as the client's socket has it.
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // The client's own address is the peer's address to the server, which is what its log line has
    // to name.
    ASSERT_EQ(::getsockname(held->Fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
    const std::string panic =
        fmt::format("http: panic serving 127.0.0.1:{}: let go, and failed\n", ntohs(local.sin_port));
    // Compares two yes-or-no answers: the line must be there in the case that throws and absent in
    // all others.
    EXPECT_EQ(log.find(panic) != std::string::npos, c.first.find("/wait/throw") != std::string::npos) << log;
    // The first and the last occurrence are the same when there is one, and both are npos when
    // there is none; two lines make them differ.
    EXPECT_EQ(log.find("http: panic serving") == log.rfind("http: panic serving"), true)
        << "more than one line: " << log;
  }
}

// A stop while calls are held: those let go before the deadline are answered and their connections closed,
// and the stop succeeds.
TEST(Server, ShutdownWaitsForHeldCallsAndClosesTheirConnections) {
  constexpr int kBlocked = 50;
  LatchHandler handler;
  RunningServer server(handler);
  std::vector<Client> clients;
  for (int i = 0; i < kBlocked; ++i) {
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(RequestText("GET", fmt::format("/wait/{}", i))));
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(handler.WaitUntilInside(kBlocked));
  // Runs beside the test, which has to let go of the calls that this shutdown waits for.
  auto shut = std::async(std::launch::async, [&] { return server.Get().Shutdown(Clock::now() + 60s); });
  // The listener closes before the stop waits for active connections.
  const Clock::time_point limit = Clock::now() + 10s;
  while (server.Get().Port() != 0 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server.Get().Port(), 0);
  // 100 ms after the listener has gone the shutdown must still be waiting, as all 50 calls are
  // held.
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout) << "the stop did not wait for the held calls";

  handler.Open();
  for (int i = 0; i < kBlocked; ++i) {
    SCOPED_TRACE(i);
    const auto a = clients[i].Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, fmt::format("/wait/{}", i));
    EXPECT_EQ(a->Field("Connection"), "close");
    EXPECT_TRUE(clients[i].WaitClosed());
  }
  ASSERT_EQ(shut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shut.get());
}

// Calls held past the deadline: the stop reports it, and destroying the server does not wait for them.
// When they return at last, their connections are closed without an answer.
TEST(Server, HeldCallsOutlastingTheDeadlineHoldUpNeitherTheStopNorTheDestructor) {
  constexpr int kBlocked = 50;
  LatchHandler handler;
  // Held by pointer, so that the test can destroy it at a chosen moment, with the calls still
  // running.
  auto server = std::make_unique<RunningServer>(handler);
  std::vector<Client> clients;
  for (int i = 0; i < kBlocked; ++i) {
    auto c = Client::Dial(server->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(RequestText("GET", fmt::format("/wait/{}", i))));
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(handler.WaitUntilInside(kBlocked));
  // Returns after 100 ms with the error and leaves the calls alone; nothing has been cut at this
  // point.
  const auto shut = server->Get().Shutdown(Clock::now() + 100ms);
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(DeadlineExceeded()));
  // Destroyed on another thread, so that a destructor that waited for the calls shows as a failed
  // check after 30 seconds and not as a test that hangs here.
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready) << "the destructor waited for the held calls";
  EXPECT_TRUE(handler.WaitUntilInside(kBlocked)) << "a held call was cut short";

  // The calls finish on their own threads after the server is gone and still use the handler, so
  // it has to outlive the server; here it is declared first.
  handler.Open();
  EXPECT_TRUE(handler.WaitUntilInside(0));
  // The connections go once the last call has left its thread, and with them the server's last state.
  for (Client& c : clients) {
    std::string more;
    EXPECT_TRUE(c.WaitClosed(10s, &more)) << "then came: " << more;
  }
}

}  // namespace
}  // namespace quarn::httpserver

namespace quarn::httpserver {
namespace {

// Answers with every view of the request that a handler can read, one per line.
class ViewsHandler : public Handler {
 public:
  void ServeHTTP(Response& w, const Request& r) override {
    std::string text =
        fmt::format("{} {} escaped={} raw={} host={} proto={} {}.{} peer={}\n", r.Method(), r.Path(), r.EscapedPath(),
                    r.RawQuery(), r.Host(), r.Proto(), r.ProtoMajor(), r.ProtoMinor(), r.RemoteAddr());
    for (const Field& f : r.Query()) text += fmt::format("q {}={}\n", f.Name, f.Value);
    // Asked for in lowercase, while the requests spell the field "X-A" and "x-a", so the lookup
    // has to ignore the case and keep the order of arrival.
    for (const std::string_view v : r.HeaderValues("x-a")) text += fmt::format("x-a {}\n", v);
    w.Write(text);
  }
};

std::string localAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  return fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
}

TEST(Server, FillsTheRequestsViewsFromWhatCame) {
  ViewsHandler handler;
  RunningServer server(handler);
  struct Case {
    std::string_view name, request, answer;  // answer less the peer's address, which ends its first line
  };
  // Query values are decoded, "x+y%21" to "x y!", while raw keeps them as they came, and repeated
  // names stay in order. A name without "=" has an empty value. In the absolute form the authority
  // replaces the Host field and loses its "user@"; without an authority Host counts again. The
  // HTTP/1.0 case asks for keep-alive because a second request follows on each connection.
  constexpr Case kCases[] = {
      {"query and repeated fields", "GET /q%20r?a=1&b=x+y%21&a=2 HTTP/1.1\r\nHost: h:8\r\nX-A: one\r\nx-a: two\r\n\r\n",
       "GET /q r escaped=/q%20r raw=a=1&b=x+y%21&a=2 host=h:8 proto=HTTP/1.1 1.1\nq a=1\nq b=x y!\nq a=2\nx-a one\nx-a "
       "two\n"},
      {"absolute form: the authority is the host", "GET http://user@auth:81/p?z HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET /p escaped=/p raw=z host=auth:81 proto=HTTP/1.1 1.1\nq z=\n"},
      {"absolute form without an authority", "GET http:/p HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET /p escaped=/p raw= host=other proto=HTTP/1.1 1.1\n"},
      {"HTTP/1.0 without Host", "GET /p? HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET /p escaped=/p raw= host= proto=HTTP/1.0 1.0\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    const auto a = c->RoundTrip(k.request);
    ASSERT_TRUE(a);
    const std::string peer = " peer=" + localAddress(c->Fd());
    std::string expected(k.answer);
    // The port differs from run to run, so the peer is put in at the end of the first line, where
    // the handler prints it.
    expected.insert(expected.find('\n'), peer);
    EXPECT_EQ(a->body, expected);
    // A second request on the connection sees its own views, none of the first's.
    const auto b = c->RoundTrip("GET /s HTTP/1.1\r\nHost: s\r\n\r\n");
    ASSERT_TRUE(b);
    // No "q" and no "x-a" lines: views left over from the first request would add some or fill the
    // raw query.
    EXPECT_EQ(b->body, "GET /s escaped=/s raw= host=s proto=HTTP/1.1 1.1" + peer + "\n");
  }
}

// Takes a body of at most 8 bytes on the paths under /b, none elsewhere; answers with the body it got, and
// 413 in a form of its own.
class BodyHandler : public Handler {
 public:
  void ServeHTTP(Response& w, const Request& r) override {
    calls++;
    // Brackets around the body make an empty one visible as "[]".
    w.Write(fmt::format("{} {} [{}]", r.Method(), r.Path(), r.Body()));
  }
  // Consulted before the body is read. No value means that the route takes no body, which is
  // different from a limit of 0; the prefix "/b" is all that separates the two kinds of route
  // here.
  std::optional<std::size_t> BodyLimit(const Request& r) const override {
    if (r.Path().starts_with("/b")) return 8;
    return std::nullopt;
  }
  // Does not touch calls, so that a test can tell a refusal from a real call by the count.
  void ServeError(Response& w, const Request& r, int status) const override {
    w.WriteHeader(status);
    w.Write(fmt::format("refused {} {}", status, r.Path()));
  }
  std::atomic<int> calls{0};
};

TEST(Server, ReadsTheBodyOfARouteThatTakesOneBeforeItsCall) {
  BodyHandler handler;
  RunningServer server(handler);
  struct Case {
    std::string_view name;
    std::vector<std::string_view> pieces;  // sent one after another
    std::string_view body;                 // of the answer
    bool head = false;
  };
  // Eight bytes are exactly the limit and pass. In the chunked case "hel" and "lo" are joined to
  // "hello", and neither the extension "x=y" nor the trailer shows up in the body.
  const Case kCases[] = {
      {"by length", {"POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"}, "POST /b [hello]"},
      {"by length, exactly the limit",
       {"PUT /b HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n12345678"},
       "PUT /b [12345678]"},
      {"in pieces", {"POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "he", "l", "lo"}, "POST /b [hello]"},
      {"chunked, with a trailer",
       {"POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n",
        "2;x=y\r\nlo\r\n0\r\nT: v\r\n\r\n"},
       "POST /b [hello]"},
      {"chunked, empty", {"POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, "POST /b []"},
      {"HEAD", {"HEAD /b HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"}, "", true},
      // A route that takes none gets none: the body is thrown away after its call, as before.
      {"a route without a body", {"POST /n HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"}, "POST /n []"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    for (const std::string_view piece : k.pieces) {
      ASSERT_TRUE(c->Send(piece));
      // Gives the server time to read each piece by itself, so that the body really arrives in
      // parts.
      std::this_thread::sleep_for(5ms);
    }
    // The next request, sent after the body, is a request of its own.
    ASSERT_TRUE(c->Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto a = c->Read(k.head);
    ASSERT_TRUE(a);
    // The status and body belong to the first request alone, although the next one has been sent
    // already: the body must have been cut off at exactly its own end.
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, k.body);
    // The length of "HEAD /b [hi]", which is left out: the handler had the body.
    if (k.head) {
      EXPECT_EQ(a->Field("Content-Length"), "12");
    }
    EXPECT_NE(a->Field("Connection"), "close");
    const auto next = c->Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /next []");
  }
}

TEST(Server, RefusesABodyOverTheLimitWith413AndCloses) {
  BodyHandler handler;
  RunningServer server(handler);
  struct Case {
    std::string_view name;
    std::string_view header;  // sent first; the answer comes before the rest
    std::string_view rest;    // the rest of the body
    bool answerFirst;         // the 413 comes before the rest is sent
  };
  // A length of 9 is one over the limit and can be refused from the header alone. The chunked body
  // has 8 bytes after its first chunk, which is still allowed, and passes the limit only with the
  // ninth.
  constexpr Case kCases[] = {
      {"by length, at once", "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n", "123456789", true},
      {"by length, a client that waits for a go-ahead gets none",
       "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n", "", true},
      {"chunked, once it passes", "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n",
       "1\r\n9\r\n", false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(k.header));
    if (!k.answerFirst) {
      // At the limit so far: the request waits for more.
      EXPECT_TRUE(c->StaysSilent(50ms));
      ASSERT_TRUE(c->Send(k.rest));
    }
    const auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, "refused 413 /b");
    EXPECT_EQ(a->Field("Connection"), "close");
    // The result is ignored on purpose: the server has answered and may have closed already, so
    // this write can fail.
    if (k.answerFirst) c->Send(k.rest);
    EXPECT_TRUE(c->WaitClosed());
  }
  // A refused body means that ServeHTTP is not called at all; the 413 came from ServeError.
  EXPECT_EQ(handler.calls, 0);
}

TEST(Server, AnswersExpectContinueWith100OnlyForARouteThatTakesABody) {
  BodyHandler handler;
  RunningServer server(handler);
  {
    SCOPED_TRACE("a route that takes a body");
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    // The first thing to come is the interim answer, while the server still waits for the body;
    // the final one follows only after "abc" has been sent.
    const auto go = c->Read();
    ASSERT_TRUE(go);
    // An interim answer is the status line and an empty line, with no fields; a Date or
    // Content-Length here would fail.
    EXPECT_EQ(go->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c->Send("abc"));
    const auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "POST /b [abc]");
    EXPECT_NE(a->Field("Connection"), "close");
    const auto next = c->RoundTrip("GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /next []");
  }
  {
    SCOPED_TRACE("a route that takes none: answered at once, and closed, as before");
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    const auto a = c->RoundTrip("POST /n HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "POST /n []");
    EXPECT_EQ(a->Field("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
  {
    SCOPED_TRACE("HTTP/1.0 sends its body without waiting");
    auto c = Client::Dial(server.Port());
    ASSERT_TRUE(c);
    const auto a = c->RoundTrip("POST /b HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc");
    ASSERT_TRUE(a);
    // Read returns the first answer on the connection, so a 200 here also shows that no 100 was
    // sent ahead of it.
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "POST /b [abc]");
  }
}

TEST(Server, ASlowBodyStallsNoOtherConnectionOfItsWorker) {
  BodyHandler handler;
  const auto server = serveOnOneWorker(handler);
  ASSERT_TRUE(server);
  auto slow = Client::Dial(server->Port());
  auto other = Client::Dial(server->Port());
  ASSERT_TRUE(slow && other);
  ASSERT_TRUE(slow->Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n"));
  // Each byte of the body, and the wait for the next, leave the worker free for the other connection.
  for (const char byte : std::string_view("12345678")) {
    // A complete exchange before each byte of the slow body: were the only worker waiting for that
    // byte, no answer would come, as the test sends it only afterwards.
    const auto a = other->RoundTrip("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /other []");
    // A single char has no terminating zero, so the length of 1 is given explicitly.
    ASSERT_TRUE(slow->Send(std::string_view(&byte, 1)));
  }
  const auto a = slow->Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /b [12345678]");
}

TEST(Server, AnswersRequestsPipelinedAfterBodiesInOrder) {
  BodyHandler handler;
  RunningServer server(handler);
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  std::string pipeline;
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    // The number is its own body, so lengths vary between 1 and 2 bytes and no two rounds have the
    // same answer.
    const std::string body = std::to_string(i);
    pipeline += fmt::format("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    pipeline += fmt::format("POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                            body.size(), body);
    pipeline += "GET /g HTTP/1.1\r\nHost: a\r\n\r\n";
    // Twice the same text: the body by length and the chunked one must look alike to the handler.
    // The GET in between has none and must not inherit the one before it.
    expected.push_back("POST /b [" + body + "]");
    expected.push_back("POST /b [" + body + "]");
    expected.push_back("GET /g []");
  }
  // 150 requests in one write, so several of them, bodies included, can lie in the server's buffer
  // together and each must start where the one before it ended.
  ASSERT_TRUE(c->Send(pipeline));
  for (const std::string& body : expected) {
    const auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, body);
  }
}

}  // namespace
}  // namespace quarn::httpserver
