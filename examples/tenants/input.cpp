#include "examples/tenants/input.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace quarn::tenants {
namespace {

// The characters of a token in a header field's value.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the token at the start of text off it; empty when there is none.
std::string_view takeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

void skipBlanks(std::string_view& text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
}

// Takes a quoted string, its quotes and escapes included, off the start of text; false when it is malformed.
bool takeQuoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == text.size()) return false;
      const auto escaped = static_cast<unsigned char>(text[i]);
      if (escaped < 0x20 && escaped != '\t') return false;
      if (escaped == 0x7f) return false;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  return false;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The length of the UTF-8 sequence at the start of text, or 0 when none starts there: the shortest form of a
// code point up to U+10FFFF that is no surrogate.
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // U+D800 to U+DFFF
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parsePositiveID(std::string_view text) {
  const std::optional<std::int64_t> id = parseDecimal(text);
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

std::size_t queryPairs(std::string_view rawQuery) {
  std::size_t pairs = 0;
  for (std::size_t at = 0; at <= rawQuery.size();) {
    const std::size_t amp = std::min(rawQuery.find('&', at), rawQuery.size());
    if (amp > at) ++pairs;
    at = amp + 1;
  }
  return pairs;
}

std::optional<std::string_view> nameProblem(std::string_view name) {
  std::size_t codePoints = 0;
  bool nul = false;
  for (std::size_t at = 0; at < name.size(); ++codePoints) {
    const std::size_t n = sequenceLength(name.substr(at));
    if (n == 0) return "name must be valid UTF-8";
    nul = nul || name[at] == '\0';
    at += n;
  }
  if (codePoints < 1 || codePoints > kMaxNameLength) return "name must have 1 to 200 characters";
  if (nul) return "name must not contain U+0000";
  return std::nullopt;
}

bool isJSONMediaType(std::string_view contentType) {
  std::string_view rest = contentType;
  skipBlanks(rest);
  const std::string_view type = takeToken(rest);
  if (rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  const std::string_view subtype = takeToken(rest);
  if (!equalsIgnoringCase(type, "application") || !equalsIgnoringCase(subtype, "json")) return false;
  // Parameters: ";" name "=" (token or quoted string), with blanks around the ";"; empty ones are allowed.
  for (;;) {
    skipBlanks(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    skipBlanks(rest);
    if (rest.empty() || rest.front() == ';') continue;
    if (takeToken(rest).empty() || rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      if (!takeQuoted(rest)) return false;
    } else if (takeToken(rest).empty()) {
      return false;
    }
  }
}

}  // namespace quarn::tenants
