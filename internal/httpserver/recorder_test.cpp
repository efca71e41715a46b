/*
 * Runs small handlers through Record and checks both directions of the exchange. Reflector writes
 * what it received into its body, so comparing one text shows how Record split the target, chose
 * the host and passed on fields and body, while status and headers show how the answer is read
 * back. The remaining tests cover a body over the limit, targets that never reach a handler, and a
 * handler that writes nothing.
 */
#include "internal/httpserver/recorder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quarn::httpserver {
namespace {

// Answers with everything it was given, one item a line, and sets a few fields of its own.
class Reflector : public Handler {
 public:
  void ServeHTTP(Response& w, const Request& r) override {
    w.SetHeader("x-first", "1");
    w.SetHeader("Content-Type", "text/plain");
    w.SetHeader("X-First", "2");  // replaces the first, now set after Content-Type
    w.WriteHeader(202);
    // The body comes last on this line, so without one the line ends in a space, which the
    // expected texts keep.
    std::string out = fmt::format("{} {} {} [{}] {} {} {}\n", r.Method(), r.Path(), r.Proto(), r.RawQuery(), r.Host(),
                                  r.RemoteAddr(), r.Body());
    for (const Field& f : r.Query()) out += fmt::format("q {}={}\n", f.Name, f.Value);
    for (const Field& f : r.Headers()) out += fmt::format("h {}: {}\n", f.Name, f.Value);
    w.Write(out);
  }
  // POST takes up to eight bytes and other methods take none, so one handler can show a body that
  // is passed on, refused or left out.
  std::optional<std::size_t> BodyLimit(const Request& r) const override {
    if (r.Method() == "POST") return 8;
    return std::nullopt;
  }
};

TEST(Record, GivesTheHandlerTheRequestAsTheServerWouldAndRecordsItsAnswer) {
  struct Case {
    std::string name;
    TestRequest request;
    std::string body;
  };
  // In the second case "%3F" decodes to a "?" inside the path, "1+2" becomes "1 2" and "%41"
  // becomes "A". The pair "y=%zz" is dropped from the decoded query for its malformed escape, yet
  // stays in the raw one. In the absolute-form cases the target's authority decides the host,
  // while a "Host" field still shows among the headers as sent.
  const Case kCases[] = {
      {"defaults", {}, "GET / HTTP/1.1 [] example.com 192.0.2.1:1234 \n"},
      {"decoded path and query",
       {.Target = "/a%20b/%3F?x=1+2&y=%zz&x=%41"},
       "GET /a b/? HTTP/1.1 [x=1+2&y=%zz&x=%41] example.com 192.0.2.1:1234 \nq x=1 2\nq x=A\n"},
      {"fields in order and the Host field",
       {.Target = "/",
        .Headers = {{"Host", "api.test:8080"}, {"accept", "a"}, {"Accept", "b"}},
        .RemoteAddr = "[2001:db8::1]:5000"},
       "GET / HTTP/1.1 [] api.test:8080 [2001:db8::1]:5000 \nh Host: api.test:8080\nh accept: a\nh Accept: b\n"},
      {"absolute form",
       {.Target = "http://other.test/p?q", .Headers = {{"Host", "ignored.test"}}},
       "GET /p HTTP/1.1 [q] other.test 192.0.2.1:1234 \nq q=\nh Host: ignored.test\n"},
      {"absolute form with user information",
       {.Target = "http://user:pw@other.test:8080/p"},
       "GET /p HTTP/1.1 [] other.test:8080 192.0.2.1:1234 \n"},
      {"absolute form without an authority",
       {.Target = "http:/a//b.test", .Headers = {{"Host", "named.test"}}},
       "GET /a//b.test HTTP/1.1 [] named.test 192.0.2.1:1234 \nh Host: named.test\n"},
      {"HTTP/1.0", {.HTTP10 = true}, "GET / HTTP/1.0 [] example.com 192.0.2.1:1234 \n"},
      {"a body where the handler takes one",
       {.Method = "POST", .Body = "12345678"},
       "POST / HTTP/1.1 [] example.com 192.0.2.1:1234 12345678\n"},
      {"no body where it takes none",
       {.Method = "PUT", .Body = "12345678"},
       "PUT / HTTP/1.1 [] example.com 192.0.2.1:1234 \n"},
  };
  Reflector handler;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Record(handler, c.request);
    // The checks below dereference rec, so a failed Record has to end the test here.
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ(rec->Status, 202);
    // The whole list is compared, so an added field such as "Connection" would fail too. The name
    // set as "x-first" comes back in canonical case.
    EXPECT_EQ(rec->Headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}, {"X-First", "2"}}));
    EXPECT_EQ(rec->Header("x-first"), "2");
    EXPECT_EQ(rec->Header("Missing"), std::nullopt);
    EXPECT_EQ(rec->Body, c.body);
  }
}

TEST(Record, AnswersABodyOverTheLimitThroughTheHandlersErrorForm) {
  Reflector handler;
  // Nine bytes against a limit of eight. Reflector's own ServeHTTP would have answered 202, so the
  // 413 shows that it did not run.
  auto rec = Record(handler, {.Method = "POST", .Body = "123456789"});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, 413);
  EXPECT_EQ(rec->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec->Body, "Request Entity Too Large\n");
}

TEST(Record, RefusesATargetTheServerWouldRefuse) {
  Reflector handler;
  // An escape with digits that are not hexadecimal, an escape cut short, and a text that reads as
  // a scheme but has no ":/" after it.
  for (const char* target : {"/a%zz", "/a%2", "no-slash"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(Record(handler, {.Target = target}));
  }
}

TEST(Record, RecordsAHandlerThatWritesNothingAsAnEmpty200) {
  class Silent : public Handler {
    void ServeHTTP(Response&, const Request&) override {}
  } silent;
  auto rec = Record(silent, {});
  ASSERT_TRUE(rec);
  // A Recorded starts with status 0, so the 200 is taken from the untouched response.
  EXPECT_EQ(rec->Status, 200);
  EXPECT_TRUE(rec->Headers.empty());
  EXPECT_EQ(rec->Body, "");
}

}  // namespace
}  // namespace quarn::httpserver
