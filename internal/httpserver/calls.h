#pragma once

// The threads that run the workers, and the monitor that hands a worker whose thread is held up in a handler
// call to another thread.

#include <memory>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/worker.h"

namespace quarn::httpserver {

// At most this many threads run workers or sit in their handler calls, spares included. At the bound, or when
// the system gives no thread, a worker whose call blocks waits for it (logged once until threads can be had
// again).
inline constexpr std::size_t kMaxThreads = 4096;

// A thread's stack, below a guard: mapped by the crew, so that it is unmapped when the thread has ended
// instead of kept, with its touched pages, in the C library's cache of stacks. Only touched pages take memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kStackSize = 8u << 20;
#else
inline constexpr std::size_t kStackSize = 1u << 20;
#endif
inline constexpr std::size_t kGuardSize = 64u << 10;

// A handler's call runs inline on the thread that runs its worker; see calls.cpp for what it costs and how a
// blocked call is handed over.
class Crew {
 public:
  // Starts a thread for each worker, and the monitor; fails when threads cannot be had, having stopped what
  // it started.
  [[nodiscard]] static errors::Result<std::unique_ptr<Crew>> Start(std::vector<std::shared_ptr<Worker>> workers);
  // Stops, unless Stop has run.
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Halts every worker and waits for the threads that run them, the spare ones and the monitor. A thread still
  // inside a handler call is not waited for: it finishes the call on its own and then ends, and the workers
  // live until it has.
  void Stop();

  // Shared with the threads, which may outlive the crew.
  struct State;

 private:
  explicit Crew(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quarn::httpserver
