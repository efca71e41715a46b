#include "internal/httpserver/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstring>

namespace quarn::httpserver {
namespace {

namespace http = boost::beast::http;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A Host value is an authority without user information: a registered name, an IPv4 address or a bracketed
// IPv6 literal, and an optional port. Empty is allowed.
bool validHost(std::string_view host) {
  for (const char c : host) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::strchr("-._~!$&'()*+,;=:[]%", c) == nullptr || c == '\0') return false;
  }
  return true;
}

// Every "%" is followed by two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
  }
  return true;
}

// A quoted string of a chunk extension is still open at the end of line, which a quoted string may not
// hold. The parser waits for the closing quote past the line end instead of refusing the line.
bool quoteLeftOpen(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (quoted && line[i] == '\\') {
      ++i;
    }
  }
  return quoted;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 505 for a well-formed request line whose version is not one this server speaks, 400 for anything else.
int statusForBadVersion(std::string_view data) {
  const std::size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return 400;
  const std::string_view line = data.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return 400;
  const std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7])) {
    return 400;
  }
  return 505;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target, bool connect, std::string& scratch) {
  if (target == "*") return Target{target, TargetForm::kAsterisk, target, {}};
  if (connect && !target.starts_with('/')) {
    if (target.empty() || !validHost(target) || !validEscapes(target)) return std::nullopt;
    return Target{std::string_view(), TargetForm::kAuthority, std::string_view(), target};
  }
  std::string_view raw;
  std::string_view authority;
  TargetForm form = TargetForm::kOrigin;
  if (!target.empty() && target.front() == '/') {
    raw = target;
  } else {
    // scheme ":" then "//" authority [path], or an absolute path without an authority ("http:/health"). Only the
    // path matters here; of the authority, only its escapes are checked, as everywhere in the target.
    std::size_t i = 0;
    if (target.empty() || !isAlpha(target[0])) return std::nullopt;
    while (i < target.size() &&
           (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' || target[i] == '-' || target[i] == '.')) {
      ++i;
    }
    if (target.substr(i, 2) != ":/") return std::nullopt;
    form = TargetForm::kAbsolute;
    const std::string_view rest = target.substr(i + 1);
    if (rest.starts_with("//")) {
      const std::size_t authorityEnd = rest.find_first_of("/?", 2);
      authority = rest.substr(2, authorityEnd == std::string_view::npos ? authorityEnd : authorityEnd - 2);
      if (!validEscapes(authority)) return std::nullopt;
      if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      raw = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    } else {
      raw = rest;
    }
    if (!raw.empty() && raw.front() == '?') raw = {};
  }
  // The query goes before decoding, so that an encoded "?" stays part of the path.
  raw = raw.substr(0, raw.find('?'));
  if (raw.find('%') == std::string_view::npos) return Target{raw, form, raw, authority};
  scratch.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      scratch.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    scratch.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return Target{scratch, form, raw, authority};
}

PreparedHeader PrepareHeader(std::string_view data, std::size_t size, std::string& scratch) {
  const std::string_view block = data.substr(0, size);
  const std::size_t lineEnd = block.find('\n');
  std::string_view line = block.substr(0, lineEnd);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view version = line.size() >= 9 ? line.substr(line.size() - 9) : std::string_view();
  const bool laterMinor = version.starts_with(" HTTP/1.") && version[8] >= '2' && version[8] <= '9';
  // Only the bare line is HTTP/2's preface, as its next bytes are no fields; with fields it is a request of a
  // later version, which is answered as HTTP/1.1 is.
  const bool pri = line == "PRI * HTTP/2.0";
  const bool preface = pri && block.find_first_not_of("\r\n", lineEnd) == std::string_view::npos;
  // A continuation line starts with a blank; one right after the request line has no field to continue and
  // is left for the parser to refuse.
  std::size_t fold = std::string_view::npos;
  for (std::size_t i = block.find('\n', lineEnd + 1); i != std::string_view::npos && i + 1 < block.size();
       i = block.find('\n', i + 1)) {
    if ((block[i + 1] == ' ' || block[i + 1] == '\t') && block[i - 1] == '\r') {
      fold = i;
      break;
    }
  }
  if (!laterMinor && !pri && fold == std::string_view::npos) return {block, false};

  scratch.assign(block);
  if (laterMinor) scratch[line.size() - 1] = '1';
  if (pri) scratch[line.size() - 3] = '1';
  if (pri && !preface) scratch[line.size() - 1] = '1';
  for (std::size_t i = fold; i != std::string::npos && i + 1 < scratch.size(); i = scratch.find('\n', i + 1)) {
    if ((scratch[i + 1] == ' ' || scratch[i + 1] == '\t') && scratch[i - 1] == '\r') scratch[i - 1] = scratch[i] = ' ';
  }
  return {scratch, preface};
}

HeaderEnd FindHeaderEnd(std::string_view data, std::size_t from) {
  // The block ends at the first empty line: a line feed followed by another, with or without a carriage return
  // between them. A block that ends in bare line feeds is found too, so that the parser can refuse it at once
  // instead of waiting for an end that never comes.
  std::size_t i = from;
  while (i < data.size()) {
    const void* hit = std::memchr(data.data() + i, '\n', data.size() - i);
    if (hit == nullptr) break;
    const std::size_t lf = static_cast<const char*>(hit) - data.data();
    if (lf + 1 < data.size() && data[lf + 1] == '\n') return {lf + 2, 0};
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') return {lf + 3, 0};
    // The empty line may still be completed by the next bytes.
    if (lf + 2 >= data.size()) return {0, lf};
    i = lf + 1;
  }
  return {0, data.size()};
}

RequestParser::RequestParser(std::vector<Field>& fields) : fields_(&fields) {
  fields.clear();
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // Bodies are thrown away as they arrive and never held, so their length needs no limit here.
  body_limit(boost::none);
}

int RequestParser::RefusalFor(const boost::beast::error_code& ec, std::string_view data) const {
  if (refusal_ != 0) return refusal_;
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::bad_version) return statusForBadVersion(data);
  // Beast stops at a second Transfer-Encoding after "chunked", which is a coding this server does not
  // support, and at one that follows a Content-Length, which makes the framing ambiguous.
  if (ec == http::error::bad_transfer_encoding) return sawContentLength_ ? 400 : 501;
  return 400;
}

void RequestParser::refuse(int status, boost::beast::error_code& ec) {
  refusal_ = status;
  ec = http::error::bad_field;
}

void RequestParser::on_request_impl(http::verb, string_view methodText, string_view target, int version,
                                    boost::beast::error_code& ec) {
  method_ = methodText;
  target_ = target;
  version_ = static_cast<std::uint8_t>(version);
  (void)ec;
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  boost::beast::error_code& ec) {
  if (headerDone_) {
    // A trailer field of a chunked body, thrown away with the body; counted as "name: value" and its line end.
    trailerBytes_ += nameText.size() + value.size() + 4;
    // The final empty line counts too.
    if (trailerBytes_ + 2 > kMaxTrailerBytes) ec = http::error::body_limit;
    return;
  }
  if (++lines_ > kMaxHeaderLines) return refuse(431, ec);
  fields_->push_back({nameText, value});
  switch (name) {
    case http::field::host:
      if (++hosts_ == 1) host_ = value;
      if (!validHost(value)) badHost_ = true;
      break;
    case http::field::content_length:
      // Separate equal fields are accepted, but a list in one field is not: a field is one length.
      if (value.find(',') != std::string_view::npos) return refuse(400, ec);
      sawContentLength_ = true;
      break;
    case http::field::transfer_encoding:
      // Only a single "chunked" is supported; a second field, even "chunked" again, is another coding.
      transferEncodingChunked_ = !sawTransferEncoding_ && boost::beast::iequals(value, "chunked");
      sawTransferEncoding_ = true;
      break;
    case http::field::expect: {
      if (value.empty()) break;  // an empty Expect asks for nothing
      bool found = false;
      std::string_view rest = value;
      while (!rest.empty() && !found) {
        const std::size_t comma = rest.find(',');
        found = boost::beast::iequals(trimBlanks(rest.substr(0, comma)), "100-continue");
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      if (found) {
        expectContinue_ = true;
      } else {
        expectFailed_ = true;
      }
      break;
    }
    default:
      break;
  }
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  headerDone_ = true;
  if (hosts_ > 1 || badHost_ || (version_ == 11 && hosts_ == 0)) return refuse(400, ec);
  if (sawContentLength_ && sawTransferEncoding_) return refuse(400, ec);
  if (sawTransferEncoding_ && !transferEncodingChunked_) return refuse(501, ec);
  if (expectFailed_) return refuse(417, ec);
}

std::size_t RequestParser::on_body_impl(string_view body, boost::beast::error_code& ec) {
  discarded_ += body.size();
  if (kept_ != nullptr) {
    // A length over the limit is refused before any of its body is read; this is only the backstop.
    if (discarded_ > keepLimit_) {
      tooLarge_ = true;
      ec = http::error::body_limit;
      return 0;
    }
    kept_->append(body.data(), body.size());
  }
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions, boost::beast::error_code& ec) {
  // The digits as sent, leading zeros included, which the size alone does not tell; they end where the
  // extensions begin, inside the bytes given to put().
  const char* digits = extensions.data();
  while (digits > putBegin_ && hexValue(digits[-1]) >= 0) --digits;
  if (static_cast<std::size_t>(extensions.data() - digits) + extensions.size() + 2 >= kMaxChunkLine) {
    ec = http::error::body_limit;
  }
  allowance_ += 16 + 2 * size;
}

std::size_t RequestParser::PutBody(std::string_view data, boost::beast::error_code& ec) {
  // The parser may not be given the bytes that it left once more with nothing added, nor, after the last
  // chunk's line, fewer than five, which no end of a chunked body can be shorter than.
  if (unconsumed_ > 0 && (data.size() <= unconsumed_ || data.size() < 5)) {
    ec = http::error::need_more;
    return 0;
  }
  const std::uint64_t before = discarded_;
  allowance_ = 0;
  putBegin_ = data.data();
  const std::size_t n = put(boost::beast::net::const_buffer(data.data(), data.size()), ec);
  unconsumed_ = ec == http::error::need_more ? data.size() - n : 0;
  if (!chunked()) return n;
  const std::uint64_t framing = n - (discarded_ - before);
  overhead_ = overhead_ + framing > allowance_ ? overhead_ + framing - allowance_ : 0;
  if (!ec && overhead_ > kMaxChunkOverhead) ec = http::error::body_limit;
  if (ec != http::error::need_more) return n;
  // What put() left is the start of a chunk-size line, after the line end of the chunk before it, or the
  // last chunk's line and the start of the trailer section; the parser waits for its end, which may never
  // come.
  std::string_view rest = data.substr(n);
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos ? rest.size() >= kMaxChunkLine : rest.size() - lf - 1 > kMaxTrailerBytes) {
    ec = http::error::body_limit;
  } else if (lf != std::string_view::npos && quoteLeftOpen(rest.substr(0, lf))) {
    ec = http::error::bad_chunk_extension;
  }
  return n;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, boost::beast::error_code& ec) {
  discarded_ += body.size();
  if (kept_ != nullptr) {
    // A chunked body's length shows only as it comes: it is too large once it passes the limit.
    if (discarded_ > keepLimit_) {
      tooLarge_ = true;
      ec = http::error::body_limit;
      return body.size();
    }
    kept_->append(body.data(), body.size());
    return body.size();
  }
  // A chunked body's remainder is unknown until it ends; one that has ended at the limit was short enough.
  if (discarded_ > kMaxDiscardBytes) ec = http::error::body_limit;
  return body.size();
}

}  // namespace quarn::httpserver
