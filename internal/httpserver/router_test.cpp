/*
 * Feeds requests to a router and compares the status, headers and body that come back with tables
 * of expected answers. The handlers give themselves away in what they write (a pattern, path
 * values, a bracketed body), so a body shows both which route ran and what it was given. Most
 * tests pass a request straight to a recorder, without a socket; the last one compares the raw
 * bytes read from a running server. In each test all routes are registered before the first
 * request goes out.
 */
#include "internal/httpserver/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/httpserver/json.h"
#include "internal/httpserver/recorder.h"
#include "internal/httpserver/testing.h"

namespace quarn::httpserver {
namespace {

// Answers with its own name and the path values named in it, so that a test sees which route took a request.
class Named : public Handler {
 public:
  // The order of wildcards is the order in which the values are written, whatever their order in
  // the pattern.
  Named(std::string name, std::vector<std::string> wildcards) : name_(std::move(name)), wildcards_(wildcards) {}
  void ServeHTTP(Response& w, const Request& r) override {
    std::string out = name_;
    // With the name "GET /items/{id}", the wildcard "id" and a request for /items/7 the body
    // becomes "GET /items/{id} id=7". Without wildcards it is the bare name.
    for (const std::string& n : wildcards_) out += fmt::format(" {}={}", n, r.PathValue(n));
    w.Write(out);
  }

 private:
  std::string name_;
  std::vector<std::string> wildcards_;
};

// Serves a request without a body. The check is an EXPECT because an ASSERT can only stand in a
// function that returns void; after a failure the caller goes on with a default Recorded and its
// own checks run against that.
Recorded serve(Router& router, std::string method, std::string target) {
  auto rec = Record(router, TestRequest{.Method = std::move(method), .Target = std::move(target)});
  EXPECT_TRUE(rec) << rec.error().Text();
  return rec ? *rec : Recorded{};
}

// One router with the shapes of pattern that precedence has to order.
class Routes : public ::testing::Test {
 protected:
  // Runs anew for each test of the fixture, so every test gets its own router and handlers. When
  // an ASSERT fails in here, the test body is not run.
  void SetUp() override {
    struct Route {
      std::string pattern;
      std::vector<std::string> wildcards;
    };
    // General patterns stand before the more specific ones that overlap them: "/" comes first,
    // "GET /items/{id}" before "GET /items/new", "GET /both" before "HEAD /both". A router that
    // took the first registered match would therefore fail the cases.
    const Route routes[] = {
        {"/", {}},
        {"GET /items/{id}", {"id"}},
        {"GET /items/new", {}},
        {"DELETE /items/{id}", {"id"}},
        {"/items/{id}/parts/{part}", {"id", "part"}},
        {"GET /files/{rest...}", {"rest"}},
        {"GET /files/readme", {}},
        {"/static/", {}},
        {"/exact/{$}", {}},
        {"HEAD /head-only", {}},
        {"GET /both", {}},
        {"HEAD /both", {}},
        {"POST /tenants", {}},
        {"/caf%C3%A9", {}},
    };
    for (const Route& r : routes) {
      // The pattern doubles as the handler's name, so an expected body quotes the pattern that
      // should win. Each handler is allocated on its own because the router is given a reference
      // to it, and growth of the vector must not move the object.
      handlers_.push_back(std::make_unique<Named>(r.pattern, r.wildcards));
      ASSERT_TRUE(router_.Handle(r.pattern, *handlers_.back())) << r.pattern;
    }
  }
  // Declared before router_, and so destroyed after it: a handler has to outlive the router it is
  // registered with.
  std::vector<std::unique_ptr<Named>> handlers_;
  Router router_;
};

TEST_F(Routes, TheMostSpecificPatternTakesTheRequest) {
  struct Case {
    std::string_view method, target, body;
  };
  // DELETE /items/new goes to the wildcard route with id=new, since the literal "GET /items/new"
  // takes only GET and HEAD. An escaped %3F arrives as a "?" inside a value, while a plain "?"
  // starts the query and leaves id=7. The rest wildcard may be empty, as in /files/. "/exact/{$}"
  // does not cover /exact/more, which falls to "/". The é matches whether the target carries it
  // raw or escaped, because pattern and path are compared decoded.
  constexpr Case kCases[] = {
      {"GET", "/items/7", "GET /items/{id} id=7"},
      {"HEAD", "/items/7", "GET /items/{id} id=7"},
      {"GET", "/items/new", "GET /items/new"},
      {"DELETE", "/items/new", "DELETE /items/{id} id=new"},
      {"PATCH", "/items/7/parts/x", "/items/{id}/parts/{part} id=7 part=x"},
      {"GET", "/items/a%20b/parts/%3F", "/items/{id}/parts/{part} id=a b part=?"},
      {"GET", "/files/a/b/c.txt", "GET /files/{rest...} rest=a/b/c.txt"},
      {"GET", "/files/", "GET /files/{rest...} rest="},
      {"GET", "/files/readme", "GET /files/readme"},
      {"GET", "/static/css/site.css", "/static/"},
      {"GET", "/static/", "/static/"},
      {"GET", "/exact/", "/exact/{$}"},
      {"GET", "/exact/more", "/"},
      {"HEAD", "/head-only", "HEAD /head-only"},
      {"HEAD", "/both", "HEAD /both"},
      {"GET", "/both", "GET /both"},
      {"GET", "/caf\xC3\xA9", "/caf%C3%A9"},
      {"GET", "/caf%C3%A9", "/caf%C3%A9"},
      {"POST", "/", "/"},
      {"GET", "/anything/else", "/"},
      {"GET", "/items/7?x=1", "GET /items/{id} id=7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    const Recorded rec = serve(router_, std::string(c.method), std::string(c.target));
    EXPECT_EQ(rec.Status, 200);
    EXPECT_EQ(rec.Body, c.body);
  }
}

TEST(Router, AnswersAKnownPathWithAnotherMethodWith405AndTheMethodsAllowed) {
  Router router;
  Named h("h", {});
  // There must be no "/" route here: without a method it would take every request, and neither 405
  // nor 404 could occur.
  for (const char* p :
       {"POST /items", "GET /items", "DELETE /items/{id}", "GET /items/{id}", "PUT /items/{id}", "GET /dir/"}) {
    ASSERT_TRUE(router.Handle(p, h)) << p;
  }
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view allow;
  };
  // The Allow list joins the methods of all patterns that fit the path. For /items/3 these are
  // DELETE, GET and PUT; GET brings HEAD, and sorting gives "DELETE, GET, HEAD, PUT".
  // /items/3/more has a segment too many for any pattern, so it is a 404 rather than a 405.
  constexpr Case kCases[] = {
      {"PATCH", "/items", 405, "GET, HEAD, POST"}, {"POST", "/items/3", 405, "DELETE, GET, HEAD, PUT"},
      {"POST", "/dir", 405, "GET, HEAD"},  // as the slash that a GET would be redirected to adds
      {"POST", "/dir/x", 405, "GET, HEAD"},        {"GET", "/other", 404, ""},
      {"POST", "/items/3/more", 404, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    const Recorded rec = serve(router, std::string(c.method), std::string(c.target));
    EXPECT_EQ(rec.Status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(rec.Header("Allow"), c.allow);
      EXPECT_EQ(rec.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(rec.Body, "Method Not Allowed\n");
    } else {
      // Comparing with nullopt demands that the header is absent; one that is present but empty
      // would fail.
      EXPECT_EQ(rec.Header("Allow"), std::nullopt);
      EXPECT_EQ(rec.Body, "404 page not found\n");
    }
  }
}

TEST(Router, RedirectsToTheSubtreeAndToTheCleanPath) {
  Router router;
  Named h("h", {});
  // Registered without a method, so that a POST to /dir is redirected as well as a GET.
  ASSERT_TRUE(router.Handle("/dir/", h));
  ASSERT_TRUE(router.Handle("GET /a/{x}", h));
  struct Case {
    std::string_view method, target, location, body;
  };
  // The "&" of a query is escaped as "&amp;" in the HTML body but stays as it is in Location. Path
  // escapes such as %20%22 survive the cleaning. A ".." above the root is dropped, and a final
  // "/./" leaves the trailing slash. /a/x/.. is redirected to /a although no route matches /a, so
  // cleaning does not depend on finding a route for the result. The answer to a POST has no body.
  constexpr Case kCases[] = {
      {"GET", "/dir", "/dir/", "<a href=\"/dir/\">Moved Permanently</a>.\n\n"},
      {"GET", "/dir?q=1&r=2", "/dir/?q=1&r=2", "<a href=\"/dir/?q=1&amp;r=2\">Moved Permanently</a>.\n\n"},
      {"POST", "/dir", "/dir/", ""},
      {"GET", "/a//b", "/a/b", "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/./b", "/a/b", "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/../a/b", "/a/b", "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
      {"GET", "/../dir/", "/dir/", "<a href=\"/dir/\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/%20%22x/./", "/a/%20%22x/", "<a href=\"/a/%20%22x/\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/x/..", "/a", "<a href=\"/a\">Moved Permanently</a>.\n\n"},
      {"GET", "/dir/a%20b/./", "/dir/a%20b/", "<a href=\"/dir/a%20b/\">Moved Permanently</a>.\n\n"},
      // A query passes as it came, but for bytes beyond ASCII, which no URL holds unescaped.
      {"GET", "/dir?q=caf\xC3\xA9&r=%41", "/dir/?q=caf%C3%A9&r=%41",
       "<a href=\"/dir/?q=caf%C3%A9&amp;r=%41\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    const Recorded rec = serve(router, std::string(c.method), std::string(c.target));
    EXPECT_EQ(rec.Status, 301);
    EXPECT_EQ(rec.Header("Location"), c.location);
    EXPECT_EQ(rec.Body, c.body);
  }
  // The root of a subtree asked for with its slash, and a path that is clean, are served.
  EXPECT_EQ(serve(router, "GET", "/dir/").Status, 200);
  EXPECT_EQ(serve(router, "GET", "/a/b").Status, 200);
}

TEST(Router, RefusesConflictingAndMalformedPatterns) {
  // The second of each pair is refused.
  constexpr std::string_view kConflicts[][2] = {
      {"/a/b", "/a/b"},
      {"GET /a/b", "GET /a/b"},
      {"/a/{x}", "/a/{y}"},
      {"GET /a/{x}", "/a/b"},       // more specific in the method, less in the path
      {"HEAD /a/{x}", "GET /a/b"},  // GET covers HEAD
      {"/a/{x}/c", "/a/b/{y}"},     // each has a literal where the other has a wildcard
      {"/a/{rest...}", "/a/"},      // the same rest, named or not
      {"GET /{x}/b/", "GET /a/{y}/"},
  };
  // A router for each pair, so that the first pattern is the only one the second can conflict
  // with. In the last pair both match /a/b/, but only the first matches /c/b/ and only the second
  // /a/c/, so neither is more specific.
  for (const auto& pair : kConflicts) {
    SCOPED_TRACE(fmt::format("{} then {}", pair[0], pair[1]));
    Router router;
    Named h("h", {});
    ASSERT_TRUE(router.Handle(pair[0], h));
    const auto second = router.Handle(pair[1], h);
    // An ASSERT, so that error() is not asked of a result that holds none.
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(PatternConflict())) << second.error().Text();
  }

  // The last pair is unclean, but a CONNECT's path is not cleaned before it is matched.
  constexpr std::string_view kFine[][2] = {
      {"/a/{x}", "/a/b"},        {"/a/{x}", "GET /a/{x}"},     {"/a/", "/a/b"},
      {"GET /a/b", "POST /a/b"}, {"/a/{x}", "/a/{x}/"},        {"/a/{$}", "/a/"},
      {"/a/{x}", "/a/{$}"},      {"GET /a/b", "HEAD /a/b"},    {"/{x}/b", "/a/{y}/c"},
      {"/a/b", "/a/b/"},         {"/a/../b", "CONNECT /a//b"},
  };
  // The second pattern is accepted when it shares no request with the first or when one of the two
  // is more specific. "/a/{x}" and "/a/{$}" share none, as {x} needs a non-empty segment; "/{x}/b"
  // and "/a/{y}/c" differ in their number of segments. "/a/{$}" then "/a/" shows that the more
  // general pattern may also come second.
  for (const auto& pair : kFine) {
    SCOPED_TRACE(fmt::format("{} then {}", pair[0], pair[1]));
    Router router;
    Named h("h", {});
    ASSERT_TRUE(router.Handle(pair[0], h));
    const auto second = router.Handle(pair[1], h);
    EXPECT_TRUE(second) << second.error().Text();
  }

  // "GET" lacks a path and "example.com/a" names a host. A wildcard has to fill its whole segment,
  // carry a valid name and not repeat one, and "{$}" and "{x...}" may only come last. The row from
  // {a} to {q} is well-formed in each segment and is refused for having seventeen wildcards.
  constexpr std::string_view kMalformed[] = {
      "",
      "a/b",
      "GET",
      "example.com/a",
      "/a/{",
      "/a/x{y}",
      "/a/{x}y",
      "/{x}/{x}",
      "/{1x}",
      "/{}",
      "/{...}",
      "/{$}/a",
      "/{x...}/a",
      "G(T /a",
      "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k}/{l}/{m}/{n}/{o}/{p}/{q}",
      // A path that is not clean can never match a request that is cleaned before it is matched.
      "GET /a/../b",
      "POST /a//b",
      "GET /./a",
      "DELETE /a/.",
      "GET /a/{x}/../",
  };
  for (const std::string_view p : kMalformed) {
    SCOPED_TRACE(p);
    Router router;
    Named h("h", {});
    const auto result = router.Handle(p, h);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(BadPattern())) << result.error().Text();
  }
  Router router;
  // An empty std::function throws when it is called, so it has to be refused at registration
  // rather than at the first request.
  EXPECT_FALSE(router.HandleFunc("/a", nullptr));
}

TEST(Router, GivesTheBodyLimitOfTheRouteThatTakesTheRequest) {
  Router router;
  Named h("h", {});
  ASSERT_TRUE(router.Handle("POST /items", h, MaxBody(10)));
  // A limit of 0 is not the same as no limit declared: here a body of one byte gets 413, whereas
  // "POST /nobody" below answers 200 and its handler sees an empty body.
  ASSERT_TRUE(router.Handle("PUT /items/{id}", h, MaxBody(0)));
  ASSERT_TRUE(router.Handle("GET /items", h));
  ASSERT_TRUE(router.HandleFunc(
      "POST /echo", [](Response& w, const Request& r) { w.Write(r.Body()); }, MaxBody(100)));
  // The brackets make an empty body visible as "[]".
  ASSERT_TRUE(
      router.HandleFunc("POST /nobody", [](Response& w, const Request& r) { w.Write(fmt::format("[{}]", r.Body())); }));
  struct Case {
    std::string_view method, target, body;
    int status;
    std::string_view answer;
  };
  // The limit is inclusive: for "POST /items" ten bytes pass and the eleventh brings 413, before
  // the handler has written its "h".
  constexpr Case kCases[] = {
      {"POST", "/echo", "hello", 200, "hello"},
      {"POST", "/nobody", "hello", 200, "[]"},  // a route that declares no body never sees one
      {"POST", "/items", "0123456789", 200, "h"},
      {"POST", "/items", "0123456789A", 413, "Request Entity Too Large\n"},
      {"PUT", "/items/1", "x", 413, "Request Entity Too Large\n"},
      {"PUT", "/items/1", "", 200, "h"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.target, c.body));
    auto rec =
        Record(router, {.Method = std::string(c.method), .Target = std::string(c.target), .Body = std::string(c.body)});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, c.status);
    EXPECT_EQ(rec->Body, c.answer);
  }
}

// Takes a body of at most limit bytes, declared by the handler itself, and answers a longer one in its own form.
class TakesBody : public Handler {
 public:
  explicit TakesBody(std::size_t limit) : limit_(limit) {}
  void ServeHTTP(Response& w, const Request& r) override { w.Write(fmt::format("[{}]", r.Body())); }
  // Gives the same limit for every request. It counts only where the route itself declares none.
  std::optional<std::size_t> BodyLimit(const Request&) const override { return limit_; }
  // The text "own error" tells this answer apart from one written by either router.
  void ServeError(Response& w, const Request&, int status) const override { WriteJSONError(w, status, "own error"); }

 private:
  std::size_t limit_;
};

TEST(Router, AsksTheHandlerOfARouteThatDeclaresNoBodyLimitForItsOwn) {
  // Declared before both routers, as inner is before outer, so that each handler is destroyed
  // after the router that refers to it. The same object serves three routes.
  TakesBody five(5);
  Router inner;
  ASSERT_TRUE(inner.HandleFunc(
      "POST /v1/echo", [](Response& w, const Request& r) { w.Write(fmt::format("<{}>", r.Body())); }, MaxBody(10)));
  ASSERT_TRUE(inner.Handle("POST /v1/items/{id}", five));
  Router outer;
  // Declares no limit, so outer asks inner, which in turn looks up its own route: 10 for /v1/echo,
  // and for /v1/items/3 the 5 that the handler gives. The patterns of inner repeat "/v1" because a
  // nested router sees the whole path.
  ASSERT_TRUE(outer.Handle("/v1/", inner));
  ASSERT_TRUE(outer.Handle("POST /own", five));
  ASSERT_TRUE(outer.Handle("POST /declared", five, MaxBody(2)));  // the route's own limit comes first
  // Set on outer alone, so its text may appear only where outer's own limit was exceeded.
  outer.SetErrorWriter([](Response& w, const Request&, int status) { WriteJSONError(w, status, "outer error"); });
  struct Case {
    std::string_view target, body;
    int status;
    std::string_view answer;
  };
  // Whoever gave the limit writes the 413. "hello world" has 11 bytes against inner's 10, "abcdef"
  // has 6 against the handler's 5, and "abc" has 3 against the 2 declared on the route, although
  // the handler would have taken it.
  constexpr Case kCases[] = {
      {"/v1/echo", "hello", 200, "<hello>"},
      {"/v1/echo", "hello world", 413, "Request Entity Too Large\n"},  // the inner router's writer
      {"/v1/items/3", "abcde", 200, "[abcde]"},
      {"/v1/items/3", "abcdef", 413, R"({"error":"own error"})"},
      {"/own", "abc", 200, "[abc]"},
      {"/own", "abcdef", 413, R"({"error":"own error"})"},
      {"/declared", "ab", 200, "[ab]"},
      {"/declared", "abc", 413, R"({"error":"outer error"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.target, c.body));
    auto rec = Record(outer, {.Method = "POST", .Target = std::string(c.target), .Body = std::string(c.body)});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, c.status);
    EXPECT_EQ(rec->Body, c.answer);
  }
}

TEST(Router, AsksNoBodyWhereNoRouteTakesTheRequest) {
  Router router;
  Named h("h", {});
  ASSERT_TRUE(router.Handle("POST /dir/", h, MaxBody(10)));
  ASSERT_TRUE(router.Handle("POST /items", h, MaxBody(10)));
  struct Case {
    std::string_view method, target;
    int status;
  };
  // No route reads these bodies, so their size does not matter.
  constexpr Case kCases[] = {
      {"POST", "/dir", 301}, {"POST", "/dir/./x", 301}, {"PUT", "/items", 405}, {"POST", "/missing", 404}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    // A hundred bytes are ten times what either route accepts, so a limit applied to one of these
    // requests would show up as 413 in place of the expected status.
    auto rec = Record(
        router, {.Method = std::string(c.method), .Target = std::string(c.target), .Body = std::string(100, 'x')});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, c.status);
  }
}

TEST(Router, WritesItsErrorsThroughTheErrorWriterSet) {
  Router router;
  Named h("h", {});
  ASSERT_TRUE(router.Handle("POST /items", h, MaxBody(2)));
  // Called for 405 and 413 only, which is why everything but 405 can be taken for a body that is
  // too large.
  router.SetErrorWriter([](Response& w, const Request&, int status) {
    WriteJSONError(w, status, status == 405 ? "method not allowed" : "request body too large");
  });
  auto wrongMethod = Record(router, {.Method = "GET", .Target = "/items"});
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->Status, 405);
  // The router sets Allow before it calls the writer, so a custom writer keeps the header without
  // doing anything for it.
  EXPECT_EQ(wrongMethod->Header("Allow"), "POST");
  EXPECT_EQ(wrongMethod->Header("Content-Type"), "application/json");
  EXPECT_EQ(wrongMethod->Body, R"({"error":"method not allowed"})");

  auto tooLarge = Record(router, {.Method = "POST", .Target = "/items", .Body = "abc"});
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->Status, 413);
  EXPECT_EQ(tooLarge->Body, R"({"error":"request body too large"})");

  // A 404 stays the standard one.
  auto missing = Record(router, {.Method = "GET", .Target = "/nothing"});
  ASSERT_TRUE(missing);
  // Had the 404 gone through the writer above, the body would be its JSON for a body that is too
  // large.
  EXPECT_EQ(missing->Body, "404 page not found\n");
}

TEST(Router, RefusesTheAsteriskTargetAsBadAndCloses) {
  Router router;
  Named h("h", {});
  // Matches every path, so the 400 below cannot come from the lack of a route.
  ASSERT_TRUE(router.Handle("/", h));
  auto rec = Record(router, {.Method = "GET", .Target = "*"});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, 400);
  EXPECT_EQ(rec->Header("Connection"), "close");
}

TEST(Router, RoutesThroughANestedRouterWithEachItsOwnPathValues) {
  Router inner;
  ASSERT_TRUE(inner.HandleFunc("GET /v1/{a}/{b}", [](Response& w, const Request& r) {
    w.Write(fmt::format("{} {} [{}]", r.PathValue("a"), r.PathValue("b"), r.PathValue("outer")));
  }));
  Router outer;
  // For /v1/x/y this route takes outer=x and leaves the rest to inner, which matches the full path
  // again with a=x and b=y. While inner's handler runs, only inner's values can be read, so
  // "outer" comes back empty and the body ends in "[]".
  ASSERT_TRUE(outer.Handle("/v1/{outer}/", inner));
  const Recorded rec = serve(outer, "GET", "/v1/x/y");
  EXPECT_EQ(rec.Body, "x y []");
}

TEST(Router, ServesThroughTheServer) {
  Router router;
  ASSERT_TRUE(router.HandleFunc("GET /items/{id}", [](Response& w, const Request& r) {
    WriteJSON(w, 200, boost::json::object{{"id", r.PathValue("id")}});
  }));
  ASSERT_TRUE(router.HandleFunc("DELETE /items/{id}", [](Response& w, const Request&) { w.WriteHeader(204); }));
  ASSERT_TRUE(router.HandleFunc("GET /dir/", [](Response& w, const Request&) { w.Write("dir"); }));
  // Started after the last registration, as routes may not be added while the router serves.
  testing::RunningServer server(router);
  // One connection carries all the cases, so each answer has to end exactly where its headers say;
  // a stray byte would be read as the start of the next answer.
  auto c = testing::Client::Dial(server.Port());
  ASSERT_TRUE(c);
  struct Case {
    std::string_view method, target, bytes;
  };
  // Content-Length counts the body's bytes: {"id":"a b"} has 12 and {"id":"7"} has 10. HEAD
  // announces the same length as GET but sends no body, and the 204 carries neither a length nor a
  // body.
  constexpr Case kCases[] = {
      {"GET", "/items/a%20b",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 12\r\n\r\n"
       R"({"id":"a b"})"},
      {"HEAD", "/items/7",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 10\r\n\r\n"},
      {"DELETE", "/items/7", "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
      {"PUT", "/items/7",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: DELETE, GET, HEAD\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\nMethod Not Allowed\n"},
      {"GET", "/items",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
      {"GET", "/dir",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /dir/\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 40\r\n\r\n<a href=\"/dir/\">Moved Permanently</a>.\n\n"},
      // The length that a GET would have, as for every other HEAD answer.
      {"HEAD", "/dir",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /dir/\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Date: <date>\r\nContent-Length: 40\r\n\r\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", k.method, k.target));
    // The client has to be told about HEAD, since the answer's Content-Length would otherwise make
    // it wait for a body that never comes.
    const auto a = c->RoundTrip(testing::RequestText(k.method, k.target), /*head=*/k.method == "HEAD");
    ASSERT_TRUE(a);
    // Compares the whole answer, so the order of the headers is checked too; only the date, which
    // changes from run to run, is replaced.
    EXPECT_EQ(a->WithoutDate(), k.bytes);
  }
}

}  // namespace
}  // namespace quarn::httpserver
