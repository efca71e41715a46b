#pragma once

// Private to the httpserver component: the only place where Beast's parser is seen.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/server.h"

namespace quarn::httpserver {

// Limits on what the server accepts before it refuses a request.
inline constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;  // request line and header block together
inline constexpr int kMaxHeaderLines = 500;
// An unread body shorter than this (a chunked one no longer than this, as its size shows only at its end) is
// read and thrown away so that the connection can carry the next request; a longer one costs more than a new
// connection, so the connection is closed instead.
inline constexpr std::uint64_t kMaxDiscardBytes = 256 * 1024;
// The framing of a chunked body is bounded apart from its data, so that what a connection holds stays small
// whatever a client sends: a chunk-size line, extensions and line end included, is shorter than this...
inline constexpr std::size_t kMaxChunkLine = 4096;
// ...the trailer section fits in this...
inline constexpr std::size_t kMaxTrailerBytes = 4096;
// ...and the framing may outweigh the data by this much, with 16 bytes and twice its data allowed per chunk,
// which lets a client stream one byte per chunk but not pad each chunk with a long extension.
inline constexpr std::uint64_t kMaxChunkOverhead = 16 * 1024;

// The form of the request target.
enum class TargetForm : std::uint8_t { kOrigin, kAbsolute, kAsterisk, kAuthority };

struct Target {
  std::string_view path;
  TargetForm form;
  // The path as sent, its escapes kept.
  std::string_view escapedPath;
  // The host of an absolute-form target (its authority less user information) or a CONNECT's "host:port";
  // empty for the other forms.
  std::string_view authority;
};

// Splits target into its path and percent-decodes the path. The query is cut off at the first "?" before
// decoding; a "#" is kept. An absolute-form target loses its scheme and authority. Returns nullopt for a
// target that is none of the three forms, or whose path holds a "%" not followed by two hexadecimal digits.
// The path points into target when nothing needed decoding, otherwise into scratch, which is reused so that
// decoding allocates nothing once it has grown. For CONNECT (connect true), a target that is not a path is
// the authority form, "host:port", whose path is empty.
std::optional<Target> ParseTarget(std::string_view target, bool connect, std::string& scratch);

struct PreparedHeader {
  std::string_view block;  // what the parser is to be given
  bool preface = false;    // the request line is "PRI * HTTP/2.0", given to the parser as HTTP/1.0
};

// Readies the header block at the start of data, size bytes, for the parser, which knows only HTTP/1.0 and
// HTTP/1.1 and folds continuation lines only up to 4 KiB: an "HTTP/1.x" request line with one minor digit
// above 1 becomes HTTP/1.1, whose rules it follows; the request line that starts HTTP/2's preface becomes
// HTTP/1.0, so that it reaches the handler and its connection ends after the answer, and the same line followed
// by fields becomes HTTP/1.1; and each line break of
// a field folded over continuation lines becomes blanks. Returns data's own block when nothing needs a
// change, which is the usual case, otherwise a changed copy in scratch of the same size.
PreparedHeader PrepareHeader(std::string_view data, std::size_t size, std::string& scratch);

struct HeaderEnd {
  std::size_t size;      // of the header block through the empty line that ends it; 0 when not there yet
  std::size_t resumeAt;  // where a later search, with more bytes, can start
};

// Finds the end of the header block at the start of data, searching from where an earlier search stopped.
HeaderEnd FindHeaderEnd(std::string_view data, std::size_t from);

// One request's parse: the request line and header fields are checked and reduced to what the server needs,
// the fields kept as views into the bytes given, so that parsing allocates nothing once the caller's list has
// grown; the body is thrown away, or kept for the handler when it is to have it.
// A parser is made for each request, as Beast's parsers cannot be reused.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The header fields go into fields (emptied first), which the caller keeps.
  explicit RequestParser(std::vector<Field>& fields);
  RequestParser(RequestParser&&) = default;

  // The status with which the server refuses the request after put() failed with ec on data, the bytes
  // that it was given: 400, 417, 431, 501 or 505.
  int RefusalFor(const boost::beast::error_code& ec, std::string_view data) const;

  // Valid while the bytes given to put() stay where they are.
  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  bool HTTP11() const { return version_ == 11; }
  // The request asked for an interim "100 Continue" before it sends its body.
  bool ExpectsContinue() const { return expectContinue_; }
  // The value of its one "Host" field, "" when it has none.
  std::string_view HostField() const { return host_; }
  // Body bytes thrown away so far (after any chunked framing is taken off).
  std::uint64_t Discarded() const { return discarded_; }

  // Feeds body bytes to put() and returns how many it took. Fails with ec, as put() does, also when the
  // chunked framing outgrows its bounds, including a chunk-size line or trailer section that data leaves
  // unfinished and that is too long already.
  std::size_t PutBody(std::string_view data, boost::beast::error_code& ec);
  // From now on the body's bytes (its chunks' data) are appended to into instead of thrown away, and
  // PutBody fails once they pass limit, with TooLarge() set.
  void KeepBody(std::string& into, std::uint64_t limit) {
    kept_ = &into;
    keepLimit_ = limit;
  }
  bool TooLarge() const { return tooLarge_; }

 private:
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  void refuse(int status, boost::beast::error_code& ec);

  std::vector<Field>* fields_;
  std::string* kept_ = nullptr;
  std::uint64_t keepLimit_ = 0;
  std::string_view method_;
  std::string_view target_;
  std::string_view host_;
  std::uint64_t discarded_ = 0;
  std::uint64_t overhead_ = 0;   // framing bytes beyond what the chunks so far allow
  std::uint64_t allowance_ = 0;  // what the chunks begun in the current put() allow
  std::size_t trailerBytes_ = 0;
  std::size_t unconsumed_ = 0;      // what the last put() left untaken, waiting for more
  const char* putBegin_ = nullptr;  // the bytes given to the current put()
  int refusal_ = 0;
  int lines_ = 0;
  int hosts_ = 0;
  std::uint8_t version_ = 0;
  bool headerDone_ = false;
  bool badHost_ = false;
  bool sawContentLength_ = false;
  bool sawTransferEncoding_ = false;
  bool transferEncodingChunked_ = false;
  bool expectContinue_ = false;
  bool expectFailed_ = false;
  bool tooLarge_ = false;
};

}  // namespace quarn::httpserver
