#pragma once

// SIGINT and SIGTERM routed into a queue that holds one signal, and a blocking wait on it.

#include "internal/errors/error.h"

namespace quarn::stopsignal {

// Routes SIGINT and SIGTERM into the queue for the rest of the process's life and returns the descriptor to
// wait on with Wait. From then on the two signals no longer end the process; a signal that finds the queue
// full is dropped. Call it once.
[[nodiscard]] errors::Result<int> Capture();

// Blocks until the queue holds a signal and takes it out; which one it is makes no difference.
void Wait(int readFd);

}  // namespace quarn::stopsignal
