/*
 * Checks how a raw query string is decoded into fields, and how a request then answers lookups of
 * its header fields and query parameters. The decoding tests call the decoder directly with a
 * store that the caller owns. The view tests share a fixture that fills one request through the
 * internal access functions, then read it back through its public methods.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/httpserver/answer.h"
#include "internal/httpserver/detail.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {
namespace {

using detail::Access;

// Brackets keep field boundaries and empty parts visible: "=x&&y" decodes to "[=x][y=]", and no
// fields at all give "".
std::string joined(std::span<const Field> fields) {
  std::string out;
  for (const Field& f : fields) out += "[" + std::string(f.Name) + "=" + std::string(f.Value) + "]";
  return out;
}

TEST(DecodeQuery, DecodesAsAFormQueryIsAndLeavesOutMalformedPairs) {
  struct Case {
    std::string_view raw, decoded;
  };
  // What Go's url.ParseQuery makes of each, in the order of the text.
  constexpr Case kCases[] = {
      {"", ""},
      {"a=1&a=2&b=x+y%20z", "[a=1][a=2][b=x y z]"},
      {"a=%zz&b=2", "[b=2]"},
      {"%zz=1&b=2", "[b=2]"},
      {"k=%2", ""},
      {"a=1;b=2&c=3", "[c=3]"},
      {"=x&&y&z=", "[=x][y=][z=]"},
      {"a%3Db=c%26d", "[a=b=c&d]"},
      {"a=%E2%82%AC&b=%ff", "[a=\xE2\x82\xAC][b=\xff]"},
      {"a=1=2", "[a=1=2]"},
      {"a=#frag", "[a=#frag]"},
  };
  // One store serves all the cases, so each result is flattened to a string before the next decode
  // reuses it.
  detail::QueryStore store;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(joined(detail::DecodeQuery(c.raw, store)), c.decoded);
  }
}

TEST(DecodeQuery, KeepsEveryViewWhenTheStoreGrowsFromEmpty) {
  detail::QueryStore store;
  // The escape matters: "A" occurs nowhere in raw, so that value cannot be a view into it.
  const std::string raw = std::string(300, 'a') + "=" + std::string(300, 'b') + "&c=%41";
  const auto fields = detail::DecodeQuery(raw, store);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].Name, std::string(300, 'a'));
  EXPECT_EQ(fields[0].Value, std::string(300, 'b'));
  EXPECT_EQ(fields[1].Value, "A");
}

class RequestViews : public ::testing::Test {
 protected:
  // Set must come first, as it empties the query and header fields of the request it is given.
  RequestViews() : r(Access::NewRequest()) {
    Access::Set(r, "GET", "/p");
    Access::SetQuery(r, "x=1&y=2&x=3&e=", detail::DecodeQuery("x=1&y=2&x=3&e=", store));
    Access::SetHeaders(r, fields);
  }
  // Declared before r, so they are destroyed after it.
  std::vector<Field> fields = {{"Accept", "a"}, {"x-trace", "1"}, {"ACCEPT", "b, c"}, {"Empty", ""}};
  detail::QueryStore store;
  Request r;
};

TEST_F(RequestViews, FindsHeaderFieldsByNameWhateverTheLetterCase) {
  struct Case {
    std::string_view name, first;
    std::vector<std::string_view> all;
  };
  // "Empty" and "Missing" both give "" as first value; only the list of values tells them apart.
  // "Accep" guards against matching by prefix.
  const Case kCases[] = {
      {"accept", "a", {"a", "b, c"}},
      {"X-Trace", "1", {"1"}},
      {"empty", "", {""}},
      {"Missing", "", {}},
      {"Accep", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Header(c.name), c.first);
    const Values values = r.HeaderValues(c.name);
    EXPECT_EQ(std::vector<std::string_view>(values.begin(), values.end()), c.all);
    EXPECT_EQ(values.size(), c.all.size());
    EXPECT_EQ(values.empty(), c.all.empty());
  }
  EXPECT_EQ(r.Headers().size(), 4u);
  // An iterator outlives the range it came from.
  const Values::Iterator second = std::next(r.HeaderValues("accept").begin());
  EXPECT_EQ(*second, "b, c");
}

TEST_F(RequestViews, FindsQueryParametersByExactName) {
  EXPECT_EQ(r.QueryValue("x"), "1");
  EXPECT_EQ(r.QueryValue("X"), "");
  const Values xs = r.QueryValues("x");
  EXPECT_EQ(std::vector<std::string_view>(xs.begin(), xs.end()), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_TRUE(r.HasQuery("e"));
  EXPECT_EQ(r.QueryValue("e"), "");
  EXPECT_FALSE(r.HasQuery("z"));
  EXPECT_EQ(r.RawQuery(), "x=1&y=2&x=3&e=");
}

TEST_F(RequestViews, StartingANewRequestEmptiesEveryOtherView) {
  Access::SetBody(r, "body");
  Access::SetHost(r, "h");
  Access::SetRemoteAddr(r, "192.0.2.1:1");
  Access::SetProto(r, 1, 0);
  // Proves that the version did change, so the last check shows a reset and not an untouched
  // default.
  EXPECT_EQ(r.Proto(), "HTTP/1.0");
  Access::Set(r, "POST", "/q");
  EXPECT_EQ(r.Method(), "POST");
  EXPECT_EQ(r.Path(), "/q");
  EXPECT_EQ(r.RawQuery(), "");
  EXPECT_TRUE(r.Query().empty());
  EXPECT_TRUE(r.Headers().empty());
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(r.Host(), "");
  EXPECT_EQ(r.RemoteAddr(), "");
  EXPECT_EQ(r.Proto(), "HTTP/1.1");
}

}  // namespace
}  // namespace quarn::httpserver
