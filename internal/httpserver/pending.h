#pragma once

// The buffers that a connection holds only while a request spans reads or an answer waits for the socket,
// and the worker's pool of them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpserver/answer.h"
#include "internal/httpserver/request_parser.h"

namespace quarn::httpserver {

// What a connection holds only while a request spans reads or an answer does not fit the socket; it goes
// back to the worker's pool as soon as it drains, so that an idle connection holds only its socket.
struct Pending {
  std::string in;                     // the start of a request whose rest has not arrived
  std::size_t scanned = 0;            // how far in the search for the end of its header block got
  std::optional<RequestParser> body;  // the parse of a body that is still being thrown away, or read (reading)
  bool reading = false;               // for the handler: its bytes go to bodyText, its header waits in head
  std::string head;
  std::string bodyText;
  std::string held;         // the answer to that request, sent once its body is gone
  AnswerMarks heldMarks{};  // where in held the "Connection" field and the "Date" go
  bool heldClose = false;
  bool heldKeepAlive10 = false;
  std::string out;  // answer bytes that the socket did not take yet
  std::size_t outSent = 0;

  // Nothing of a request or an answer is left.
  bool Empty() const { return in.empty() && !body && out.empty(); }
};

// A small pool of a worker's, so that a request spread over reads, or an answer that the socket did not
// take whole, costs no allocation once the pool has filled. Used on the worker's thread only.
class PendingPool {
 public:
  PendingPool();
  // A cleared Pending, from the pool when it has one.
  std::unique_ptr<Pending> Take();
  // Clears p and keeps it for a later Take, unless the pool is full; a buffer that grew for a huge request
  // goes back to the system.
  void Give(std::unique_ptr<Pending> p);

 private:
  std::vector<std::unique_ptr<Pending>> spare_;
};

}  // namespace quarn::httpserver
