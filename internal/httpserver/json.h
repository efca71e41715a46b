#pragma once

// JSON answers, written with Boost.JSON.

#include <boost/json/value.hpp>
#include <string_view>

#include "internal/httpserver/server.h"

namespace quarn::httpserver {

// Answers with status and v as its JSON text, with "Content-Type: application/json"; fields set earlier stay.
// Strings are written as Boost.JSON writes them: '"', '\' and the control characters below U+0020 escaped,
// everything else byte for byte, so that text that is not valid UTF-8 passes as it is (check it where it
// comes in). Numbers are written as Boost.JSON writes them too: integers as digits, doubles in exponent
// form ("1.5E0"); an infinity or NaN, which JSON cannot hold, as null. Allocates nothing once the calling
// thread's serializer and w's body have grown (but for a document holding an infinity or NaN).
void WriteJSON(Response& w, int status, const boost::json::value& v);

// Answers with status and {"error":message}, with "Content-Type: application/json"; allocates nothing once
// w's body has grown.
void WriteJSONError(Response& w, int status, std::string_view message);

}  // namespace quarn::httpserver
