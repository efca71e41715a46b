/*
 * Checks the JSON and plain-text answer helpers twice over: as a handler's recorded output, and as
 * the exact bytes a client reads from a running server. The recorded tests wrap a lambda in a
 * handler, run it through the recorder and compare status, headers and body. The last test serves
 * several paths over one connection, because whether a body or a length goes out with a status
 * shows only on the wire. Cases sit in tables, and a scoped trace names the failing one.
 */
#include "internal/httpserver/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <limits>
#include <string>

#include "internal/httpserver/recorder.h"
#include "internal/httpserver/testing.h"

namespace quarn::httpserver {
namespace {

using testing::Client;
using testing::RequestText;
using testing::RunningServer;

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(std::function<void(Response&, const Request&)> f) : f_(std::move(f)) {}
  void ServeHTTP(Response& w, const Request& r) override { f_(w, r); }

 private:
  std::function<void(Response&, const Request&)> f_;
};

// Runs f once as a handler and returns what it wrote. The check is EXPECT rather than ASSERT
// because a fatal assertion cannot be used in a function that returns a value; after a failure the
// caller gets an empty Recorded, so its own expectations still run.
Recorded record(std::function<void(Response&, const Request&)> f) {
  FuncHandler h(std::move(f));
  auto rec = Record(h, {});
  EXPECT_TRUE(rec);
  return rec ? *rec : Recorded{};
}

TEST(WriteJSON, EscapesWhatAJSONStringCannotHoldAndKeepsTheRestByteForByte) {
  struct Case {
    std::string_view name, text, json;
  };
  // The control-character text carries an explicit length of 3, since a view built from the
  // literal alone would end at its leading zero byte. Bytes that are not valid UTF-8 are expected
  // back unchanged, neither replaced nor refused.
  const Case kCases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash", R"(a\b)", R"("a\\b")"},
      {"slash", "a/b", R"("a/b")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete", "\x7f", "\"\x7f\""},
      {"emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"line separator", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"invalid UTF-8", "\xff\xfe\xC3", "\"\xff\xfe\xC3\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Recorded rec = record([&c](Response& w, const Request&) {
      WriteJSON(w, 201, boost::json::object{{"name", boost::json::string_view(c.text.data(), c.text.size())}});
    });
    EXPECT_EQ(rec.Status, 201);
    EXPECT_EQ(rec.Header("Content-Type"), "application/json");
    EXPECT_EQ(rec.Body, "{\"name\":" + std::string(c.json) + "}");
  }
}

TEST(WriteJSON, WritesNumbersArraysAndDocumentsLargerThanItsChunk) {
  // A braced list whose elements are all pairs starting with a string becomes an object; {1, 2}
  // has no such pairs and becomes an array.
  const boost::json::value doc = {{"id", 42}, {"neg", -7}, {"ok", true}, {"none", nullptr}, {"list", {1, 2}}};
  EXPECT_EQ(record([&doc](Response& w, const Request&) { WriteJSON(w, 200, doc); }).Body,
            R"({"id":42,"neg":-7,"ok":true,"none":null,"list":[1,2]})");

  boost::json::array big;
  // Each string takes 12 bytes with its quotes, so the document has 60000 bytes of strings, 4999
  // commas and 2 brackets: 65001 in all, above the 50000 checked below.
  for (int i = 0; i < 5000; ++i) big.emplace_back(std::string(10, static_cast<char>('a' + i % 26)));
  const Recorded rec = record([&big](Response& w, const Request&) { WriteJSON(w, 200, big); });
  EXPECT_EQ(rec.Body, boost::json::serialize(big));
  EXPECT_GT(rec.Body.size(), 50000u);
}

TEST(WriteJSON, WritesNumbersThatJSONCannotHoldAsNull) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string_view name;
    boost::json::value doc;
    std::string_view json;
  };
  // Doubles come out in exponent form, 1.5 as 1.5E0 and 0.0 as 0E0, while the integer 2 stays 2.
  // The nested case puts the non-finite values in an object, an array and an object inside that
  // array, so replacing only a top-level value would not pass.
  const Case kCases[] = {
      {"infinity", boost::json::value(kInf), "null"},
      {"negative infinity", boost::json::value(-kInf), "null"},
      {"not a number", boost::json::value(kNaN), "null"},
      {"nested", boost::json::object{{"r", kNaN}, {"l", boost::json::array{1.5, -kInf, {{"x", kInf}}}}, {"n", 2}},
       R"({"r":null,"l":[1.5E0,null,{"x":null}],"n":2})"},
      {"finite", boost::json::array{0.0, -2.5, 1e300}, "[0E0,-2.5E0,1E300]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Recorded rec = record([&c](Response& w, const Request&) { WriteJSON(w, 200, c.doc); });
    EXPECT_EQ(rec.Body, c.json);
    boost::system::error_code ec;
    (void)boost::json::parse(rec.Body, ec);
    EXPECT_FALSE(ec) << "not JSON: " << rec.Body;
  }
}

TEST(WriteJSONError, WritesTheMessageAsTheErrorMember) {
  struct Case {
    std::string_view message, body;
  };
  constexpr Case kCases[] = {
      {"not found", R"({"error":"not found"})"},
      {"", R"({"error":""})"},
      {"bad \"name\"\n", R"({"error":"bad \"name\"\n"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const Recorded rec = record([&c](Response& w, const Request&) { WriteJSONError(w, 409, c.message); });
    EXPECT_EQ(rec.Status, 409);
    EXPECT_EQ(rec.Header("Content-Type"), "application/json");
    EXPECT_EQ(rec.Body, c.body);
    // What it writes is JSON that reads back to the message.
    boost::system::error_code ec;
    const boost::json::value back = boost::json::parse(rec.Body, ec);
    // Fatal, because a failed parse gives a null value, on which the lookup below would throw.
    ASSERT_FALSE(ec);
    EXPECT_EQ(back.at("error").as_string(), c.message);
  }
}

// Error overrides a content type set earlier but leaves unrelated headers alone. The quotes in the
// message stay unescaped, as the body is plain text.
TEST(Error, WritesThePlainTextFormWithALineBreak) {
  const Recorded rec = record([](Response& w, const Request&) {
    w.SetHeader("Content-Type", "application/json");  // replaced
    w.SetHeader("X-Kept", "yes");
    Error(w, "bad \"thing\"", 400);
  });
  EXPECT_EQ(rec.Status, 400);
  EXPECT_EQ(rec.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rec.Header("X-Kept"), "yes");
  EXPECT_EQ(rec.Body, "bad \"thing\"\n");
}

// The bytes Go's server sends for the same handlers, Date aside.
TEST(Answers, NoContentAndNotModifiedGoOutWithoutBodyOrLength) {
  FuncHandler handler([](Response& w, const Request& r) {
    if (r.Path() == "/204") {
      w.SetHeader("Content-Type", "text/plain");
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (r.Path() == "/304") {
      // Goes out as "Etag", the canonical spelling the expected bytes below use.
      w.SetHeader("ETag", "\"x\"");
      w.WriteHeader(304);
      w.Write("dropped");
    } else if (r.Path() == "/json204") {
      WriteJSON(w, 204, boost::json::object{{"a", 1}});
    } else if (r.Path() == "/error") {
      Error(w, "bad \"thing\"", 400);
    } else {
      WriteJSONError(w, 404, "no such tenant");
    }
  });
  // Declared after the handler it refers to, so it is destroyed first.
  RunningServer server(handler);
  // All cases share this connection: body bytes wrongly sent after a 204 or 304 would be taken for
  // the start of the next answer.
  auto c = Client::Dial(server.Port());
  ASSERT_TRUE(c);
  struct Case {
    std::string_view method, path, bytes;
  };
  // The lengths count the body's bytes: bad "thing" is 11 and its line break makes 12; the JSON
  // error is 9 up to the colon, 16 for the quoted message and 1 for the brace, 26.
  constexpr Case kCases[] = {
      {"GET", "/204", "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n"},
      {"GET", "/304", "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: <date>\r\n\r\n"},
      {"HEAD", "/304", "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: <date>\r\n\r\n"},
      {"GET", "/json204", "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nDate: <date>\r\n\r\n"},
      {"GET", "/error",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: <date>\r\nContent-Length: 12\r\n\r\nbad \"thing\"\n"},
      {"GET", "/missing",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 26\r\n\r\n"
       R"({"error":"no such tenant"})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(k.method) + " " + std::string(k.path));
    const auto a = c->RoundTrip(RequestText(k.method, k.path), /*head=*/k.method == "HEAD");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->WithoutDate(), k.bytes);
  }
}

}  // namespace
}  // namespace quarn::httpserver
