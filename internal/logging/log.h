#pragma once

#include <string_view>

namespace quarn::logging {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error as one write, so that lines from
// concurrent threads never interleave. Failures to write are ignored: there is nowhere else to report them.
void Info(std::string_view message);

// Writes the line like Info, then ends the process at once with exit status 1, running no clean-up: no
// destructors, no atexit handlers, no flushing of other streams.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace quarn::logging
