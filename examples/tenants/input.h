#pragma once

// What the tenants API accepts from a request: ids, the list's bounds, tenant names and the body's media type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::tenants {

// The longest name, in code points.
inline constexpr std::size_t kMaxNameLength = 200;

// A plain decimal number of ASCII digits that fits in 64 bits: no sign, no blanks, no other base. Leading zeros
// are taken.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// A decimal number above zero (see parseDecimal).
std::optional<std::int64_t> parsePositiveID(std::string_view text);

// How many parameters a raw query (the target's text after "?") holds: its non-empty "&"-separated pairs.
// Fewer decoded parameters than this means that some pair could not be read.
std::size_t queryPairs(std::string_view rawQuery);

// Why name cannot be a tenant's name, as the answer tells the client, or nullopt when it can: valid UTF-8
// (no overlong form, no surrogate, nothing above U+10FFFF), 1 to kMaxNameLength code points, no U+0000, which
// PostgreSQL's text cannot hold.
std::optional<std::string_view> nameProblem(std::string_view name);

// Whether a Content-Type field's value is the media type application/json: type and subtype in any letter
// case, with blanks around them and around the separators, and any parameters (charset=utf-8, or a quoted
// value), which are not looked at. A value that is not a well-formed media type is not.
bool isJSONMediaType(std::string_view contentType);

}  // namespace quarn::tenants
