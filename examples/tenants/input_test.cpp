/*
 * Runs tables of inputs through the checks that guard the tenants API and compares the outcomes
 * with the expected ones. The functions under test keep no state between calls, so a table's rows
 * are independent and can be added or reordered freely. Expectations are non-fatal, so one failing
 * row does not hide the rows after it.
 */
#include "examples/tenants/input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quarn::tenants {
namespace {

using namespace std::string_view_literals;

// The refusals come from different stages. "-1" fails the digit loop, which is needed because
// std::from_chars alone would take a minus sign. 9223372036854775808 passes that loop and
// overflows in from_chars, while "000" parses to 0 and only the above-zero check refuses it. The
// sv suffix on "1\0" keeps the NUL in the view; without it the text would end at "1" and be
// accepted.
TEST(ParsePositiveID, TakesPlainDecimalNumbersAboveZeroThatFitInSixtyFourBits) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> id;
  };
  const Case kCases[] = {
      {"1", 1},
      {"42", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"1\0"sv, std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit one
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    // Whole optionals are compared, so a refusal can never pass for an id of 0.
    EXPECT_EQ(parsePositiveID(c.text), c.id);
  }
  // Zero is a decimal number, only not an id.
  EXPECT_EQ(parseDecimal("0"), 0);
}

// Malformed UTF-8 is reported from inside the decoding loop, before the length is judged, so 300
// letters followed by \xff give the UTF-8 message and not the length one. The empty name never
// enters the loop and fails on its count of 0.
TEST(NameProblem, TakesValidUTF8OfOneTo200CodePointsWithoutNUL) {
  const std::string fourByte = "\xf0\x9f\x98\x80";  // U+1F600
  std::string twoHundredEmoji;
  for (int i = 0; i < 200; ++i) twoHundredEmoji += fourByte;
  struct Case {
    // Owns its bytes because some rows are built from temporaries, which a view would outlive.
    std::string name;
    // Compared by content, so rewording a message in nameProblem fails here too.
    std::optional<std::string_view> problem;
  };
  const std::optional<std::string_view> kFine;
  const Case kCases[] = {
      {"acme", kFine},
      {"a", kFine},
      {std::string(200, 'x'), kFine},
      {twoHundredEmoji, kFine},  // 800 bytes, but 200 code points
      {"quote \" backslash \\ tab \t newline \n bell \x07 del \x7f", kFine},
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf", kFine},
      {"", "name must have 1 to 200 characters"},
      {std::string(201, 'x'), "name must have 1 to 200 characters"},
      {twoHundredEmoji + "x", "name must have 1 to 200 characters"},
      {std::string("a\0b", 3), "name must not contain U+0000"},
      {std::string(1, '\0'), "name must not contain U+0000"},
      {"\xff", "name must be valid UTF-8"},
      {"\x80", "name must be valid UTF-8"},              // a continuation byte alone
      {"\xc3", "name must be valid UTF-8"},              // cut short
      {"\xe2\x82", "name must be valid UTF-8"},          // cut short
      {"\xc0\xaf", "name must be valid UTF-8"},          // overlong "/"
      {"\xe0\x80\xaf", "name must be valid UTF-8"},      // overlong "/"
      {"\xf0\x80\x80\xaf", "name must be valid UTF-8"},  // overlong "/"
      {"\xed\xa0\x80", "name must be valid UTF-8"},      // U+D800, a surrogate
      {"\xed\xbf\xbf", "name must be valid UTF-8"},      // U+DFFF
      {"\xf4\x90\x80\x80", "name must be valid UTF-8"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "name must be valid UTF-8"},
      {"ok\xc3(", "name must be valid UTF-8"},  // a lead byte followed by no continuation
      {std::string(300, 'x') + "\xff", "name must be valid UTF-8"},
  };
  for (const Case& c : kCases) {
    // Prints control and invalid bytes as escapes, which keeps the trace readable.
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(nameProblem(c.name), c.problem);
  }
}

// Nothing is decoded, so "%zz" counts as a pair. In "&a=1&&b=2&" the gaps at offsets 0, 5 and 10
// are empty, which leaves 2.
TEST(QueryPairs, CountsTheNonEmptyPairsBetweenAmpersands) {
  struct Case {
    std::string_view raw;
    std::size_t pairs;
  };
  constexpr Case kCases[] = {{"", 0},      {"&", 0},          {"&&&", 0}, {"a", 1},   {"a=1", 1},
                             {"a=1&b", 2}, {"&a=1&&b=2&", 2}, {"=", 1},   {"a;b", 1}, {"%zz&x=", 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.raw));
    EXPECT_EQ(queryPairs(c.raw), c.pairs);
  }
}

// "jsonx" is taken as one token and so differs from "json", whereas in "charset=utf 8" the value
// ends at the blank and the 8 stands where only ";" or the end may follow. The ";" inside the
// quoted note is consumed with its string and starts no new parameter.
TEST(IsJSONMediaType, TakesApplicationJSONInAnyCaseWithWellFormedParameters) {
  struct Case {
    std::string_view value;
    bool json;
  };
  constexpr Case kCases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"APPLICATION/JSON; CHARSET=UTF-8", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=utf-8", true},
      {"application/json ; charset=utf-8 ; q=1", true},
      {"  application/json  ", true},
      {"application/json; charset=\"utf-8\"", true},
      {R"(application/json; note="a \"quoted\" ; value")", true},
      {"application/json;", true},
      {"application/json; ;charset=utf-8", true},
      {"", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"application/x-www-form-urlencoded", false},
      {"application/*", false},
      {"*/*", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application /json", false},
      {"application/ json", false},
      {"application/json charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; charset=utf 8", false},
      {"application/json, text/plain", false},
  };
  for (const Case& c : kCases) {
    // The expectation prints only true or false, so the trace is what identifies the failing
    // value.
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(isJSONMediaType(c.value), c.json);
  }
}

}  // namespace
}  // namespace quarn::tenants
