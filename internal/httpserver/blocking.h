#pragma once

// The scope a handler holds around a call that may wait, so that its worker goes on under another thread.

namespace quarn::httpserver {

// Held around any call that may wait (a file read, a call to another service, a database statement), on the
// thread of a handler call: entering it frees the worker's other connections at once, as a spare thread
// takes the worker's loop over without waiting for the server to notice that the call blocks. A call that
// ends quickly pays a few atomic operations and the wake-up of that thread. Once the handler returns, its
// thread sends the answer and becomes a spare. Outside a handler call, and nested inside another scope, it
// does nothing. Without one, a call that keeps running is still found and handed over (see calls.cpp).
class BlockingScope {
 public:
  BlockingScope() noexcept;
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool entered_ = false;
};

}  // namespace quarn::httpserver
