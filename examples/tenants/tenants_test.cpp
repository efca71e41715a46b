// The tenants API through the recorder, no socket, against a real PostgreSQL: every route, its errors, and a
// database that is unreachable or stuck.
#include "examples/tenants/tenants.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/migrate.h"
#include "internal/database/pool.h"
#include "internal/httpserver/recorder.h"
#include "internal/pgtest/pgtest.h"

namespace quarn::tenants {
namespace {

using namespace std::chrono_literals;
using httpserver::Recorded;
using httpserver::TestRequest;

// The answer's body as JSON, or null when it is none.
boost::json::value parsed(const Recorded& answer) {
  // With an error code passed in, parse reports bad text through ec instead of throwing, so an
  // empty or plain-text body becomes null here. Null therefore stands both for a failed parse and
  // for the JSON text null; callers test is_object() before they reach into the value.
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(answer.Body, ec);
  return ec ? boost::json::value() : v;
}

// Every error answer is {"error":"..."} as JSON; returns the message, or a note that it is not one.
std::string errorOf(const Recorded& answer) {
  // The header is compared whole, so a charset parameter or another letter case counts as an error
  // too. The notes stand in angle brackets and carry the body: they equal none of the messages the
  // tests expect, and a failed comparison prints what was really answered.
  if (answer.Header("Content-Type") != "application/json") return "<not JSON: " + answer.Body + ">";
  const boost::json::value v = parsed(answer);
  // The order matters: get_object() needs a value that is an object, and at() throws on a missing
  // key, so the kind and the key are checked first. The size check refuses a document that has
  // fields besides "error".
  if (!v.is_object() || v.get_object().size() != 1 || !v.get_object().contains("error") ||
      !v.get_object().at("error").is_string()) {
    return "<no error document: " + answer.Body + ">";
  }
  return std::string(v.get_object().at("error").get_string());
}

// Two lowercase digits for each byte, the form that PostgreSQL's encode(..., 'hex') gives, so that
// the two can be compared as text: "\xc3\xa9" becomes "c3a9".
std::string hex(std::string_view bytes) {
  std::string out;
  // Where char is signed, a byte such as 0xf0 would be formatted as a negative number; the cast
  // makes it "f0".
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// A JSON string literal of text, as a client would write it.
std::string jsonString(std::string_view text) { return boost::json::serialize(boost::json::string_view(text)); }

// Gives each test a database of its own, migrated, with a pool and a router over it. Requests go
// to the router through the recorder, while db_ lets a test look into the table without passing
// through the API.
class TenantsAPI : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns from here at once, and GoogleTest then does not run the
  // test's body. The tests can therefore use db_, pool_ and router_ without checking them for
  // null.
  void SetUp() override {
    db_ = pgtest::FreshDatabase();
    if (db_ == nullptr) GTEST_SKIP() << pgtest::kSkipMessage;
    auto pool = database::Open(db_->URL());
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = std::move(*pool);
    // The handlers' SQL expects the tenants table to exist, so the migrations run before any
    // request is sent.
    const auto migrated = database::Migrate(*pool_, QUARN_TENANTS_MIGRATIONS);
    ASSERT_TRUE(migrated) << migrated.error().Text();
    auto router = NewRouter(*pool_);
    ASSERT_TRUE(router) << router.error().Text();
    router_ = std::move(*router);
  }

  // The handler is a parameter because some tests send requests to a router of their own, over
  // another pool or with a shorter time limit. When recording fails, the test is marked as failed
  // and goes on with an empty answer.
  Recorded call(httpserver::Handler& handler, TestRequest request) {
    auto answer = httpserver::Record(handler, request);
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer ? *answer : Recorded{};
  }
  Recorded call(std::string method, std::string target) {
    return call(*router_, {.Method = std::move(method), .Target = std::move(target)});
  }
  Recorded post(std::string body, std::string contentType = "application/json") {
    TestRequest request{.Method = "POST", .Target = "/api/v1/tenants", .Body = std::move(body)};
    // An empty contentType leaves the header out altogether instead of sending an empty one; this
    // is how the tests make a request without a content type.
    if (!contentType.empty()) request.Headers.emplace_back("Content-Type", std::move(contentType));
    return call(*router_, request);
  }
  // Creates a tenant and returns its id, 0 on failure.
  std::int64_t create(std::string_view name) {
    const Recorded answer = post(R"({"name":)" + jsonString(name) + "}");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result cannot do. The check on the next lines turns a refused create into 0.
    EXPECT_EQ(answer.Status, 201) << answer.Body;
    const boost::json::value v = parsed(answer);
    return v.is_object() && v.get_object().contains("id") ? v.get_object().at("id").to_number<std::int64_t>() : 0;
  }

  // The order of these members matters. They are destroyed from last to first: the router, whose
  // handlers hold a pointer to the pool, then the pool, then the database it was opened on.
  std::unique_ptr<pgtest::TestDatabase> db_;
  std::unique_ptr<database::Pool> pool_;
  std::unique_ptr<httpserver::Router> router_;
};

// Follows each name through the create, the read by id, the list and the table itself. The names
// hold what a layer might change or interpret: quotes, escapes, SQL, format placeholders, markup,
// outer blanks and characters outside ASCII.
TEST_F(TenantsAPI, ACreatedTenantComesBackByteForByteFromEveryRoute) {
  std::string controls;
  // Starts at 1 because U+0000 is refused in a name. The 31 characters up to 0x1f must be escaped
  // in JSON, so they test both the writing and the parsing of escapes.
  for (char c = 1; c < 0x20; ++c) controls += c;
  std::string longest;
  // The length limit counts code points and not bytes: these 800 bytes are accepted, while 201
  // ASCII letters are refused in the test of bad creates.
  for (int i = 0; i < 200; ++i) longest += "\xf0\x9f\x98\x80";  // 200 code points, 800 bytes
  const std::vector<std::string> kNames = {
      "acme",
      R"(quote " and backslash \ and \" and \\ and \u0041 as text)",
      "controls " + controls + " del \x7f",
      "emoji \xf0\x9f\x98\x80 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb, accents \xc3\xa9\xc3\xa8, CJK \xe6\x9d\xb1",
      "x'); DROP TABLE tenants; --",
      "$1 %s {} <b>&amp;</b> /api/v1/tenants?limit=1",
      " leading and trailing blanks ",
      longest,
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(testing::PrintToString(name));
    const Recorded created = post(R"({"name":)" + jsonString(name) + "}");
    ASSERT_EQ(created.Status, 201) << created.Body;
    EXPECT_EQ(created.Header("Content-Type"), "application/json");
    const boost::json::value v = parsed(created);
    ASSERT_TRUE(v.is_object()) << created.Body;
    ASSERT_EQ(v.get_object().size(), 2u) << created.Body;
    // The parser yields an int64 only for a plain integer, so an id sent as a string or with a
    // fraction fails here, before get_int64() relies on the kind.
    ASSERT_TRUE(v.get_object().at("id").is_int64()) << created.Body;
    const std::int64_t id = v.get_object().at("id").get_int64();
    EXPECT_GT(id, 0);
    EXPECT_EQ(v.get_object().at("name").as_string(), name);

    const Recorded got = call("GET", fmt::format("/api/v1/tenants/{}", id));
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    // Compared as text, which also fixes the order of the fields and the way characters are
    // escaped.
    EXPECT_EQ(got.Body, created.Body);

    // after is exclusive, so id - 1 with a limit of 1 selects exactly this tenant: for id 3 the
    // statement asks for the first row with id > 2. For id 1 it sends after=0, the lowest value
    // the route accepts.
    const Recorded listed = call("GET", fmt::format("/api/v1/tenants?after={}&limit=1", id - 1));
    ASSERT_EQ(listed.Status, 200) << listed.Body;
    // The list builds its objects in its own loop and not through WriteTenant, so this comparison
    // is what keeps the two forms of a tenant equal.
    EXPECT_EQ(listed.Body, R"({"tenants":[)" + created.Body + "]}");

    // Stored as given: the same bytes in the table.
    EXPECT_EQ(db_->Query(fmt::format("SELECT encode(convert_to(name, 'UTF8'), 'hex') FROM tenants WHERE id = {}", id)),
              hex(name));
  }
  // One row for each name shows that the table survived the name that spells a DROP TABLE, and
  // that no create stored more than one row.
  EXPECT_EQ(db_->Query("SELECT count(*) FROM tenants"), std::to_string(kNames.size()));
}

TEST_F(TenantsAPI, ACreateTakesAnyJSONSpellingOfTheNameAndAnyJSONContentType) {
  struct Case {
    std::string contentType, body, name;
  };
  // The text before the blanks has 17 bytes and the closing brace is one more, hence 18: 17 +
  // 65518 + 1 = 65536, exactly kMaxBody. A change to the literal must change the 18 too.
  const std::string kPadded = "{\"name\": \"padded\"" + std::string(kMaxBody - 18, ' ') + "}";
  const Case kCases[] = {
      {"application/json", R"({"name":"plain"})", "plain"},
      {"application/json; charset=utf-8", R"({"name":"with charset"})", "with charset"},
      {"Application/JSON;Charset=\"UTF-8\"", R"({"name":"in capitals"})", "in capitals"},
      {"application/json", " \r\n\t{ \"name\" : \"blanks\" } \n", "blanks"},
      {"application/json", R"({"name":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t \u0001"})",
       "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ / \b\f\n\r\t \x01"},
      {"application/json", R"({"id":99,"name":"other fields","extra":[1,{"a":null}]})", "other fields"},
      {"application/json", kPadded, "padded"},  // exactly the limit
  };
  for (const Case& c : kCases) {
    // Cut to 80 characters, since the padded body would put 64 KiB into every failure message.
    SCOPED_TRACE(c.contentType + " " + c.body.substr(0, 80));
    const Recorded created = post(c.body, c.contentType);
    ASSERT_EQ(created.Status, 201) << created.Body;
    const boost::json::value v = parsed(created);
    ASSERT_TRUE(v.is_object()) << created.Body;
    EXPECT_EQ(v.get_object().at("name").as_string(), c.name);
    // The id is the database's, never the client's.
    EXPECT_NE(v.get_object().at("id").as_int64(), 99);
  }
  // Guards the arithmetic above: with a wrong count the case would still pass, but no longer at
  // the limit.
  EXPECT_EQ(kPadded.size(), kMaxBody);
}

// The message is checked along with the status, because several checks answer 400 and the message
// tells which of them refused the body.
TEST_F(TenantsAPI, ACreateRefusesWhatIsNoNameInAJSONObjectAndStoresNothing) {
  struct Case {
    std::string contentType, body;
    int status;
    std::string_view error;
  };
  constexpr std::string_view kNotObject = "body must be a JSON object", kNotString = "name must be a string",
                             kLength = "name must have 1 to 200 characters", kNUL = "name must not contain U+0000",
                             kType = "content type must be application/json";
  // The cases follow the order of the handler's checks. The content type comes first, so the form
  // body gets 415 although it is no JSON either. Then the text must parse as one object, "name"
  // must be a string under exactly that key, and last its length and characters count. The final
  // case is 14 + 65536 bytes long, 14 over the limit, and would be a valid create if it were
  // shorter.
  const Case kCases[] = {
      {"application/json", "", 400, kNotObject},
      {"application/json", "{", 400, kNotObject},
      {"application/json", R"({"name":"x")", 400, kNotObject},
      {"application/json", R"({"name":"x"} {})", 400, kNotObject},
      {"application/json", R"({"name":"x"},)", 400, kNotObject},
      {"application/json", R"({'name':'x'})", 400, kNotObject},
      {"application/json", R"({name:"x"})", 400, kNotObject},
      {"application/json", R"({"name":"x",})", 400, kNotObject},
      {"application/json", R"(["x"])", 400, kNotObject},
      {"application/json", R"("x")", 400, kNotObject},
      {"application/json", "null", 400, kNotObject},
      {"application/json", R"({"name":"tab	inside"})", 400, kNotObject},  // a raw control character
      {"application/json", "{\"name\":\"\xff\"}", 400, kNotObject},            // not UTF-8
      {"application/json", "{\"name\":\"\xed\xa0\x80\"}", 400, kNotObject},    // an encoded surrogate
      {"application/json", R"({"name":"\ud800"})", 400, kNotObject},           // a lone surrogate escaped
      {"application/json", R"({"name":"\udc00x"})", 400, kNotObject},
      {"application/json", R"({"name":"\x41"})", 400, kNotObject},
      {"application/json", std::string(100, '[') + std::string(100, ']'), 400, kNotObject},
      {"application/json", "{}", 400, kNotString},
      {"application/json", R"({"Name":"x"})", 400, kNotString},
      {"application/json", R"({"name":null})", 400, kNotString},
      {"application/json", R"({"name":7})", 400, kNotString},
      {"application/json", R"({"name":true})", 400, kNotString},
      {"application/json", R"({"name":["x"]})", 400, kNotString},
      {"application/json", R"({"name":{"first":"x"}})", 400, kNotString},
      {"application/json", R"({"name":""})", 400, kLength},
      {"application/json", R"({"name":")" + std::string(201, 'x') + R"("})", 400, kLength},
      {"application/json", R"({"name":"a\u0000b"})", 400, kNUL},
      {"text/plain", R"({"name":"x"})", 415, kType},
      {"", R"({"name":"x"})", 415, kType},
      {"application/x-www-form-urlencoded", "name=x", 415, kType},
      {"application/jsonp", R"({"name":"x"})", 415, kType},
      {"application/json; charset", R"({"name":"x"})", 415, kType},
      {"application/json", R"({"name":"big"})" + std::string(kMaxBody, ' '), 413, "body larger than 65536 bytes"},
  };
  for (const Case& c : kCases) {
    // PrintToString escapes the bytes that cannot be printed, such as the lone 0xff, so the trace
    // stays readable.
    SCOPED_TRACE(c.contentType + " " + testing::PrintToString(c.body.substr(0, 80)));
    const Recorded answer = post(c.body, c.contentType);
    EXPECT_EQ(answer.Status, c.status) << answer.Body;
    EXPECT_EQ(errorOf(answer), c.error);
  }
  EXPECT_EQ(db_->Query("SELECT count(*) FROM tenants"), "0");
}

// The conflict is found by the INSERT itself, whose unique violation the handler turns into 409;
// there is no lookup beforehand.
TEST_F(TenantsAPI, ANameThatExistsIsAConflictAndLeavesTheFirstAsItWas) {
  const std::int64_t id = create("acme");
  const Recorded again = post(R"({"name":"acme"})");
  EXPECT_EQ(again.Status, 409) << again.Body;
  EXPECT_EQ(errorOf(again), "a tenant with this name exists");
  // Spelled with an escape it is the same name.
  EXPECT_EQ(post(R"({"name":"\u0061cme"})").Status, 409);
  // Names are compared byte for byte, so another letter case is another name.
  EXPECT_GT(create("ACME"), id);
  // The two refused creates left no row, and the first tenant still stands before the one in
  // capitals.
  EXPECT_EQ(db_->Query("SELECT string_agg(name, ',' ORDER BY id) FROM tenants"), "acme,ACME");
  EXPECT_EQ(db_->Query("SELECT id FROM tenants WHERE name = 'acme'"), std::to_string(id));
}

// Compares each page with one computed from a list of ids kept here, including a deleted id, both
// ends of the range and unusual spellings of the query.
TEST_F(TenantsAPI, TheListPagesInIDOrderAfterTheGivenID) {
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, std::string> names;
  // 60 is more than the default limit of 50, so the request without a query has to cut the list;
  // limit=500 then returns all 59 that remain after the delete.
  for (int i = 0; i < 60; ++i) {
    const std::string name = fmt::format("tenant {:02}", i);
    ids.push_back(create(name));
    names[ids.back()] = name;
  }
  // A gap, which paging steps over.
  ASSERT_EQ(call("DELETE", fmt::format("/api/v1/tenants/{}", ids[11])).Status, 204);
  // Keeps the expected ids in step with the table. From here on ids[11] is the tenant created as
  // number 12, and the cases below index the shortened list.
  ids.erase(ids.begin() + 11);

  // Expected: the ids after `after`, at most limit of them.
  const auto page = [&](std::int64_t after, std::size_t limit) {
    // The same rule as the handler's WHERE id > $1 ORDER BY id LIMIT $2. It relies on ids being in
    // ascending order, which holds when each create gets a higher id than the one before.
    std::vector<std::int64_t> out;
    for (const std::int64_t id : ids) {
      if (id > after && out.size() < limit) out.push_back(id);
    }
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // For the case across the gap, after=ids[9] with a limit of 3 gives tenants 10, 12 and 13. In
  // the last case %6C%69mit=%34 decodes to limit=4. With limit given twice the second value, x, is
  // not looked at, so it causes no error.
  const Case kCases[] = {
      {"", page(0, 50)},
      {"?limit=2", page(0, 2)},
      {"?limit=1&after=" + std::to_string(ids[0]), page(ids[0], 1)},
      {"?after=" + std::to_string(ids[9]) + "&limit=3", page(ids[9], 3)},  // across the gap
      {"?after=" + std::to_string(ids[20]), page(ids[20], 50)},
      {"?limit=500", page(0, 500)},
      {"?limit=500&after=0", page(0, 500)},
      {"?limit=007", page(0, 7)},
      {"?after=" + std::to_string(ids.back()), {}},
      {"?after=9223372036854775807", {}},
      {"?limit=3&limit=x", page(0, 3)},  // the first value counts
      {"?other=1&limit=4", page(0, 4)},
      {"?&limit=4&&", page(0, 4)},     // empty pairs are no parameters
      {"?%6C%69mit=%34", page(0, 4)},  // escapes decode
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    // The recorded answer to HEAD is expected to hold the same document as the one to GET, so one
    // set of checks serves both methods.
    for (const std::string method : {"GET", "HEAD"}) {
      const Recorded answer = call(method, "/api/v1/tenants" + c.query);
      ASSERT_EQ(answer.Status, 200) << answer.Body;
      EXPECT_EQ(answer.Header("Content-Type"), "application/json");
      const boost::json::value v = parsed(answer);
      ASSERT_TRUE(v.is_object() && v.get_object().size() == 1 && v.get_object().at("tenants").is_array())
          << answer.Body;
      std::vector<std::int64_t> got;
      for (const boost::json::value& t : v.get_object().at("tenants").get_array()) {
        const std::int64_t id = t.at("id").as_int64();
        got.push_back(id);
        // For an id that the test did not create, the map's operator[] yields an empty name, so a
        // stray row shows up as a mismatch.
        EXPECT_EQ(t.at("name").as_string(), names[id]);
        EXPECT_EQ(t.get_object().size(), 2u);
      }
      // Compares the whole sequence, so a wrong order, a missing row and a repeated row all fail.
      EXPECT_EQ(got, c.ids);
    }
  }
}

TEST_F(TenantsAPI, TheListRefusesALimitOrAfterThatIsNoNumberInRange) {
  constexpr std::string_view kLimit = "limit must be an integer from 1 to 500",
                             kAfter = "after must be a non-negative integer";
  struct Case {
    std::string_view query, error;
  };
  // A limit without a value, with or without "=", is present and so does not fall back to the
  // default. The bounds are missed by one: 0 and 501 for limit, and 9223372036854775808, one more
  // than the largest int64, for after. The last four hold a pair that cannot be decoded; in
  // x=%G0&limit=5 it is not even a parameter the route reads, yet the query is refused because the
  // number of pairs no longer agrees.
  constexpr Case kCases[] = {
      {"limit=0", kLimit},
      {"limit=501", kLimit},
      {"limit=-1", kLimit},
      {"limit=", kLimit},
      {"limit", kLimit},
      {"limit=abc", kLimit},
      {"limit=1.5", kLimit},
      {"limit=+5", kLimit},
      {"limit=%205", kLimit},
      {"limit=5%20", kLimit},
      {"limit=1e2", kLimit},
      {"limit=99999999999999999999", kLimit},
      {"after=-1", kAfter},
      {"after=", kAfter},
      {"after=x", kAfter},
      {"after=1.0", kAfter},
      {"after=+1", kAfter},
      {"after=9223372036854775808", kAfter},
      {"limit=5&after=x", kAfter},
      {"limit=%zz", "malformed query"},
      {"limit=5&after=1%", "malformed query"},
      {"limit=5;after=1", "malformed query"},
      {"x=%G0&limit=5", "malformed query"},
  };
  create("acme");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    const Recorded answer = call("GET", "/api/v1/tenants?" + std::string(c.query));
    EXPECT_EQ(answer.Status, 400) << answer.Body;
    EXPECT_EQ(errorOf(answer), c.error);
  }
}

// Covers one tenant's life by id: read, deleted, then gone for both methods. After that come ids
// that are refused before any statement runs.
TEST_F(TenantsAPI, ATenantIsReadAndDeletedByAPositiveID) {
  const std::int64_t id = create("acme");
  const std::int64_t other = create("globex");
  const std::string path = fmt::format("/api/v1/tenants/{}", id);

  const Recorded got = call("GET", path);
  EXPECT_EQ(got.Status, 200);
  // Doubled braces are fmt's escape for single ones, so for id 1 this expects
  // {"id":1,"name":"acme"}.
  EXPECT_EQ(got.Body, fmt::format(R"({{"id":{},"name":"acme"}})", id));
  const Recorded head = call("HEAD", path);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  // Leading zeros name the same tenant.
  EXPECT_EQ(call("GET", fmt::format("/api/v1/tenants/000{}", id)).Body, got.Body);

  const Recorded deleted = call("DELETE", path);
  EXPECT_EQ(deleted.Status, 204);
  EXPECT_EQ(deleted.Body, "");
  // The two 404s have different sources: GET finds no row, while DELETE succeeds as a statement
  // but affects 0 rows.
  for (const std::string method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    const Recorded gone = call(method, path);
    EXPECT_EQ(gone.Status, 404);
    EXPECT_EQ(errorOf(gone), "tenant not found");
  }
  // The largest int64 is a valid id that no tenant has, hence 404; one more than that is no id at
  // all and gets 400 below.
  EXPECT_EQ(call("GET", "/api/v1/tenants/9223372036854775807").Status, 404);
  // The other tenant is untouched.
  EXPECT_EQ(db_->Query("SELECT string_agg(id::text, ',') FROM tenants"), std::to_string(other));

  // The two adjacent literals join into "%201", an escaped space followed by 1; "1%20" has the
  // space behind the number.
  for (const std::string_view bad : {"0", "-1", "+1", "abc", "1.5", "1e3", "0x1",
                                     "%20"
                                     "1",
                                     "1%20", "9223372036854775808", "99999999999999999999"}) {
    for (const std::string method : {"GET", "DELETE"}) {
      SCOPED_TRACE(method + " " + std::string(bad));
      const Recorded answer = call(method, "/api/v1/tenants/" + std::string(bad));
      EXPECT_EQ(answer.Status, 400) << answer.Body;
      EXPECT_EQ(errorOf(answer), "id must be a positive integer");
    }
  }
  // The tenant left over is still there, so none of the refused DELETE requests removed a row.
  EXPECT_EQ(db_->Query("SELECT count(*) FROM tenants"), "1");
}

TEST_F(TenantsAPI, AnotherMethodIsRefusedWithTheMethodsThePathHas) {
  struct Case {
    std::string_view method, path, allow;
  };
  // Allow lists the methods in alphabetical order, with HEAD wherever the path has GET. OPTIONS on
  // /tenants/x gets 405 and not 400, since the method is refused before a handler reads the id.
  constexpr Case kCases[] = {
      {"PUT", "/api/v1/tenants", "GET, HEAD, POST"},
      {"DELETE", "/api/v1/tenants", "GET, HEAD, POST"},
      {"PATCH", "/api/v1/tenants", "GET, HEAD, POST"},
      {"POST", "/api/v1/tenants/1", "DELETE, GET, HEAD"},
      {"PUT", "/api/v1/tenants/1", "DELETE, GET, HEAD"},
      {"OPTIONS", "/api/v1/tenants/x", "DELETE, GET, HEAD"},
      {"POST", "/health", "GET, HEAD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const Recorded answer = call(std::string(c.method), std::string(c.path));
    EXPECT_EQ(answer.Status, 405);
    EXPECT_EQ(answer.Header("Allow"), c.allow);
    EXPECT_EQ(errorOf(answer), "method not allowed");
  }
  // A path that no route has is the standard not-found answer.
  for (const std::string_view path : {"/", "/api/v1/tenants/1/x", "/api/v1/tenants/", "/api/v1/tenant"}) {
    // Just the status is checked: this answer is plain text and not the program's error document,
    // so errorOf does not apply.
    SCOPED_TRACE(path);
    const Recorded answer = call("GET", std::string(path));
    EXPECT_EQ(answer.Status, 404);
  }
  const Recorded health = call("GET", "/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, R"({"status":"ok"})");
}

// Every route that asks the database, as the recorder sends it.
std::vector<TestRequest> databaseRequests() {
  // Each request is valid, with a good name or a positive id, so that it passes the handler's
  // checks and reaches the pool; otherwise a 400 would hide what the database does. GET /health is
  // left out because it runs no statement.
  return {
      {.Method = "POST",
       .Target = "/api/v1/tenants",
       .Headers = {{"Content-Type", "application/json"}},
       .Body = R"({"name":"new"})"},
      {.Method = "GET", .Target = "/api/v1/tenants"},
      {.Method = "GET", .Target = "/api/v1/tenants/1"},
      {.Method = "DELETE", .Target = "/api/v1/tenants/1"},
  };
}

TEST_F(TenantsAPI, ADatabaseThatCannotBeReachedIsUnavailable) {
  // A port that nothing listens on.
  auto unreachable = database::Pool::Create("postgres://postgres@127.0.0.1:1/none?sslmode=disable", {});
  // Creating the pool is expected to succeed although nothing listens; the failure shows when a
  // request runs its statement. No server has answered by then, so the error has no SQLSTATE,
  // which the handlers answer with 503.
  ASSERT_TRUE(unreachable) << unreachable.error().Text();
  auto router = NewRouter(**unreachable);
  ASSERT_TRUE(router) << router.error().Text();
  for (const TestRequest& request : databaseRequests()) {
    SCOPED_TRACE(request.Method + " " + request.Target);
    const Recorded answer = call(**router, request);
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(errorOf(answer), "database unavailable");
  }
}

// The time limit has to end a statement that waits inside a working server, which is another path
// to 503 than a connection that fails.
TEST_F(TenantsAPI, ADatabaseThatDoesNotAnswerIsUnavailableOnceTheQueryLimitPasses) {
  // Id 1, which the requests read and delete.
  ASSERT_EQ(create("acme"), 1);
  // With 300 ms the four requests wait for a little over a second in all; the default of 5 s would
  // make it 20. This router shares pool_ with router_, which the last check relies on.
  auto router = NewRouter(*pool_, 300ms);
  ASSERT_TRUE(router) << router.error().Text();
  // Another session holds the table, so that every statement on it waits.
  auto locker = database::Pool::Create(db_->URL(), {});
  // A pool of its own keeps the locking transaction off the connections that the router's
  // statements use.
  ASSERT_TRUE(locker) << locker.error().Text();
  auto tx = (*locker)->Begin();
  ASSERT_TRUE(tx) << tx.error().Text();
  // This mode conflicts even with the lock that a plain SELECT takes. A weaker one would let the
  // two GET requests through, and they would answer 200.
  ASSERT_TRUE(tx->Exec("LOCK TABLE tenants IN ACCESS EXCLUSIVE MODE"));
  for (const TestRequest& request : databaseRequests()) {
    SCOPED_TRACE(request.Method + " " + request.Target);
    const Recorded answer = call(**router, request);
    EXPECT_EQ(answer.Status, 503);
    EXPECT_EQ(errorOf(answer), "database unavailable");
  }
  // Ends the transaction and with it the lock; without this the queries below would themselves
  // wait for the table.
  tx->Rollback();
  // The statements were cancelled, not left to run once the lock went: nothing was created or deleted.
  EXPECT_EQ(db_->Query("SELECT string_agg(name, ',') FROM tenants"), "acme");
  // Asked through router_ on the same pool, so it also shows that the pool still serves requests
  // after its statements ran out of time.
  EXPECT_EQ(call("GET", "/api/v1/tenants/1").Status, 200);
}

}  // namespace
}  // namespace quarn::tenants
