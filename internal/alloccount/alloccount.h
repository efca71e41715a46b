#pragma once

// Test support: a count of the program's own allocations, for tests that show a path allocates nothing (or
// little). Linking this library into a test binary replaces the global operator new and delete family in that
// binary, so give such a test a binary of its own: every other test there would be counted too.

namespace quarn::alloccount {

// The number of times the program's own operator new (every form but placement) has run since the process
// started, on any thread. What C code allocates with malloc, as libpq does, is not counted. Calling this is
// also what pulls the replacement operators into the binary: they live in the same object file.
long Allocations();

}  // namespace quarn::alloccount
