#pragma once

// The rows a query returns, and typed reads of their values.

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"

namespace quarn::database {

// Frees a query's result; it is libpq's, and known as such only to the component's sources.
struct ResultFree {
  void operator()(void* result) const noexcept;
};
using OwnedResult = std::unique_ptr<void, ResultFree>;

// One row of a query's result: a view into the Rows (or SingleRow) that holds it, valid while that lives.
// Columns count from 0. Every value arrives as the server's text; the typed reads convert it and fail, naming
// the column and citing the text, when it is NULL, not of the type, or out of the type's range, or when the
// column does not exist.
class Row {
 public:
  [[nodiscard]] int Columns() const noexcept;
  // The column's name as the query gave it; empty for a column that does not exist.
  [[nodiscard]] std::string_view ColumnName(int column) const noexcept;
  // True for NULL, and for a column that does not exist.
  [[nodiscard]] bool IsNull(int column) const noexcept;
  // The value's text, or nullopt for NULL (and for a column that does not exist).
  [[nodiscard]] std::optional<std::string_view> Value(int column) const noexcept;

  // The text of a value that is not NULL.
  [[nodiscard]] errors::Result<std::string_view> Text(int column) const;
  // A decimal integer with an optional sign, nothing around it.
  [[nodiscard]] errors::Result<std::int64_t> Int64(int column) const;
  [[nodiscard]] errors::Result<std::int32_t> Int32(int column) const;
  // A decimal or exponent form with an optional sign, or the server's "NaN", "Infinity" and "-Infinity".
  [[nodiscard]] errors::Result<double> Double(int column) const;
  // The server's "t" and "f", and also 1, 0, true, false (as "true", "TRUE" or "True") and their first
  // letters, as text columns may hold them.
  [[nodiscard]] errors::Result<bool> Bool(int column) const;

 protected:
  Row(const void* result, int row) noexcept : result_(result), row_(row) {}

 private:
  friend class Rows;
  errors::Error columnError(int column, std::string_view problem) const;
  errors::Result<std::string_view> notNull(int column, std::string_view wanted) const;

  const void* result_;
  int row_;
};

// All the rows of one query, held in memory whole: the connection went back to the pool before the caller
// sees them, so reading them at leisure holds no connection. Move-only; the Row views it gives out point into
// it.
class Rows {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Row operator*() const noexcept { return Row(result_, row_); }
    Iterator& operator++() noexcept {
      ++row_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++row_;
      return before;
    }
    bool operator==(const Iterator&) const noexcept = default;

   private:
    friend class Rows;
    Iterator(const void* result, int row) noexcept : result_(result), row_(row) {}
    const void* result_ = nullptr;
    int row_ = 0;
  };

  explicit Rows(OwnedResult result) noexcept : result_(std::move(result)) {}

  [[nodiscard]] int Size() const noexcept;
  [[nodiscard]] bool Empty() const noexcept { return Size() == 0; }
  // The number of columns and their names, known even when no row came back.
  [[nodiscard]] int Columns() const noexcept;
  [[nodiscard]] std::string_view ColumnName(int column) const noexcept;
  // The rows that an INSERT, UPDATE, DELETE, MERGE, SELECT or the like touched, as the server counted them;
  // 0 for a statement that counts none.
  [[nodiscard]] std::int64_t RowsAffected() const noexcept;

  // row in [0, Size()).
  [[nodiscard]] Row operator[](int row) const noexcept { return Row(result_.get(), row); }
  [[nodiscard]] Iterator begin() const noexcept { return Iterator(result_.get(), 0); }
  [[nodiscard]] Iterator end() const noexcept { return Iterator(result_.get(), Size()); }

 private:
  OwnedResult result_;
};

// The first row of a query, which owns its result: what QueryRow returns. Rows after the first are ignored.
class SingleRow : public Row {
 public:
  explicit SingleRow(Rows rows) noexcept : Row(rows[0]), rows_(std::move(rows)) {}
  SingleRow(SingleRow&&) noexcept = default;
  SingleRow& operator=(SingleRow&&) = delete;

 private:
  Rows rows_;  // the result itself stays where it is when moved, so the view above stays valid
};

}  // namespace quarn::database
