// Query results: column names, values as text or NULL, and their typed reads.
#include "internal/database/rows.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <expected>
#include <system_error>

namespace quarn::database {

namespace {

// Row and Rows keep the result as an untyped pointer. The cast checks nothing, so the pointer must
// really be a PGresult.
const PGresult* pg(const void* result) noexcept { return static_cast<const PGresult*>(result); }

// Long values are cut in the error, which ends up in a log line.
std::string cited(std::string_view text) {
  constexpr std::size_t kMaxCited = 64;
  // The limit counts bytes: a value of 64 is cited whole, while one of 65 shows its first 64
  // followed by "... (65 bytes)".
  if (text.size() <= kMaxCited) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}\"... ({} bytes)", text.substr(0, kMaxCited), text.size());
}

// One leading "+" is taken, as the server takes it on input; from_chars would refuse it.
std::string_view withoutPlus(std::string_view text) {
  // "+5" becomes "5", but "+-5" stays whole so that from_chars refuses it; stripped, it would pass
  // as -5. A lone "+" is also left for from_chars to refuse.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// The integer that is the whole of text, or why not: std::errc::result_out_of_range for one too large for Int,
// std::errc::invalid_argument for anything else.
template <typename Int>
std::expected<Int, std::errc> parseInt(std::string_view text) {
  text = withoutPlus(text);
  Int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters are checked before the range, because from_chars consumes all the digits
  // even when they overflow: "99999999999x" is no integer at all, not one out of range. Empty text
  // passes this test, its end being its start, and is caught by ec below.
  if (end != text.data() + text.size()) return std::unexpected(std::errc::invalid_argument);
  if (ec != std::errc()) return std::unexpected(ec);
  return value;
}

template <typename Int>
errors::Result<Int> readInt(const Row& row, int column, std::string_view type) {
  auto text = row.Text(column);
  if (!text) return std::unexpected(std::move(text).error());
  const std::expected<Int, std::errc> value = parseInt<Int>(*text);
  if (value) return *value;
  return std::unexpected(
      columnError(row, column,
                  fmt::format("{} is {} {}", cited(*text),
                              value.error() == std::errc::result_out_of_range ? "out of range for" : "not", type)));
}

}  // namespace

void ResultFree::operator()(void* result) const noexcept { PQclear(static_cast<PGresult*>(result)); }

int Row::Columns() const noexcept { return PQnfields(pg(result_)); }

// An empty view stands for a column outside the result, for which PQfname returns null; a
// string_view must not be built from that.
std::string_view Row::ColumnName(int column) const noexcept {
  const char* name = PQfname(pg(result_), column);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// Also true for a column that does not exist, since Value gives nullopt for both.
bool Row::IsNull(int column) const noexcept { return !Value(column).has_value(); }

// The view points into the result's own memory and is valid only until the result is cleared.
std::optional<std::string_view> Row::Value(int column) const noexcept {
  // NULL has to be told apart here, because PQgetvalue returns an empty string for it, just as for
  // an empty text.
  if (column < 0 || column >= Columns() || PQgetisnull(pg(result_), row_, column) != 0) return std::nullopt;
  return std::string_view(PQgetvalue(pg(result_), row_, column),
                          static_cast<std::size_t>(PQgetlength(pg(result_), row_, column)));
}

// For a column out of range, problem is ignored and the message gives the column count instead.
errors::Error Row::columnError(int column, std::string_view problem) const {
  if (column < 0 || column >= Columns()) {
    return errors::Error(fmt::format("reading column {}: the result has {} column(s)", column, Columns()));
  }
  return errors::Error(fmt::format("reading column {} (\"{}\"): {}", column, ColumnName(column), problem));
}

// The typed reads start here. The range is tested before Value is asked, or a wrong column index
// would be reported as a NULL.
errors::Result<std::string_view> Row::notNull(int column, std::string_view wanted) const {
  if (column < 0 || column >= Columns()) return std::unexpected(columnError(column, ""));
  const std::optional<std::string_view> value = Value(column);
  if (!value) return std::unexpected(columnError(column, fmt::format("NULL where {} was expected", wanted)));
  return *value;
}

errors::Result<std::string_view> Row::Text(int column) const { return notNull(column, "a text"); }

// The whole text must be the number: "1.5" or " 7" is not an integer, and "9223372036854775808",
// one above the maximum, is out of range.
errors::Result<std::int64_t> Row::Int64(int column) const {
  auto text = notNull(column, "a 64-bit integer");
  if (!text) return std::unexpected(std::move(text).error());
  const auto value = parseInt<std::int64_t>(*text);
  if (value) return *value;
  const bool outOfRange = value.error() == std::errc::result_out_of_range;
  return std::unexpected(columnError(
      column, fmt::format("{} is {} a 64-bit integer", cited(*text), outOfRange ? "out of range for" : "not")));
}

// Only the text counts, not the column's declared type: a bigint column reads well while its
// values fit, and "2147483648" is refused as out of range.
errors::Result<std::int32_t> Row::Int32(int column) const {
  auto text = notNull(column, "a 32-bit integer");
  if (!text) return std::unexpected(std::move(text).error());
  const auto value = parseInt<std::int32_t>(*text);
  if (value) return *value;
  const bool outOfRange = value.error() == std::errc::result_out_of_range;
  return std::unexpected(columnError(
      column, fmt::format("{} is {} a 32-bit integer", cited(*text), outOfRange ? "out of range for" : "not")));
}

// from_chars also takes "NaN" and "Infinity", so infinity is returned when the text spells it out,
// whereas "1e400" is an error.
errors::Result<double> Row::Double(int column) const {
  auto text = notNull(column, "a number");
  if (!text) return std::unexpected(std::move(text).error());
  const std::string_view digits = withoutPlus(*text);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size()) return value;
  // A value beyond the range of a double (a numeric column can hold one) is refused rather than rounded to
  // infinity or zero.
  const bool outOfRange = ec == std::errc::result_out_of_range && end == digits.data() + digits.size();
  return std::unexpected(
      columnError(column, fmt::format("{} is {} a double", cited(*text), outOfRange ? "out of range for" : "not")));
}

// Matching is exact: the server's own "t" and "f" are taken, as are "1" and "0" from an integer
// column, but "2", "yes" or "tRUE" is an error.
errors::Result<bool> Row::Bool(int column) const {
  auto text = notNull(column, "a boolean");
  if (!text) return std::unexpected(std::move(text).error());
  for (const std::string_view yes : {"t", "1", "true", "TRUE", "True", "T"}) {
    if (*text == yes) return true;
  }
  for (const std::string_view no : {"f", "0", "false", "FALSE", "False", "F"}) {
    if (*text == no) return false;
  }
  return std::unexpected(columnError(column, fmt::format("{} is not a boolean", cited(*text))));
}

int Rows::Size() const noexcept { return PQntuples(pg(result_.get())); }

int Rows::Columns() const noexcept { return PQnfields(pg(result_.get())); }

// Names belong to the result, not to a row, so row 0 serves even when the result is empty.
std::string_view Rows::ColumnName(int column) const noexcept { return Row(result_.get(), 0).ColumnName(column); }

std::int64_t Rows::RowsAffected() const noexcept {
  // PQcmdTuples takes a non-const pointer but only reads. It returns the count as text, "3" after
  // "INSERT 0 3", and an empty string for a command without one, which leaves n at 0.
  const std::string_view count = PQcmdTuples(const_cast<PGresult*>(pg(result_.get())));
  std::int64_t n = 0;
  std::from_chars(count.data(), count.data() + count.size(), n);
  return n;
}

}  // namespace quarn::database
