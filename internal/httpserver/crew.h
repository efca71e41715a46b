#pragma once

// The threads that run the workers, and the watch that hands a worker whose thread is held up in a handler
// call to another thread.

#include <memory>
#include <vector>

#include "internal/httpserver/worker.h"

namespace quarn::httpserver {

// A handler's call runs inline on the thread that runs its worker, so a call that returns at once costs a
// store and a compare-and-swap on a word of the worker's, and nothing else. A call that the watch finds on
// two looks in a row, with its thread waiting in the kernel (or busy for over 10 ms), keeps that thread to
// itself: the worker goes on under a spare thread, or a new one, with scratch of its own, while the call
// finishes its request on the old thread and hands the answer back. The old thread then becomes a spare. A
// blocked call therefore costs a thread for as long as it blocks, and every other connection of its worker
// waits until the watch has seen it twice (see crew.cpp for how often it looks).
class Crew {
 public:
  // Starts a thread for each worker, and the watch. Throws std::system_error when threads cannot be had,
  // having stopped what it started.
  explicit Crew(std::vector<std::shared_ptr<Worker>> workers);
  // Stops, unless Stop has run.
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Halts every worker and waits for the threads that run them, the spare ones and the watch. A thread still
  // inside a handler call is not waited for: it finishes the call on its own and then ends, and the workers
  // live until it has.
  void Stop();

  // Shared with the threads, which may outlive the crew.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn::httpserver
