#pragma once

// HTTP/1 without I/O: the bytes a connection received in, the requests for the handler and the answers' bytes
// out. The connection code moves the bytes; tests and the fuzzer drive this with strings.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/answer.h"
#include "internal/httpserver/detail.h"
#include "internal/httpserver/pending.h"
#include "internal/httpserver/request_parser.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {

inline constexpr std::size_t kReadSize = 64 * 1024;

// What one thread needs to serve a worker's connections. A handler call holds views into it (its request,
// its response, the bytes read), so a thread that stays behind in a blocked call keeps its set, and the
// thread that goes on with the worker brings its own.
struct Scratch {
  Scratch();

  std::unique_ptr<char[]> readBuffer;
  std::string out;  // the answers of one read, sent together
  std::string path;
  std::string header;  // a header block with its folds undone
  // The request's views point into these, and into the bytes read, while its call runs.
  std::vector<Field> fields;
  detail::QueryStore query;
  std::string body;       // a body that came whole with its header
  std::string_view peer;  // the connection's "ip:port", set by the connection code
  int errorStatus = 0;    // a call for the request is ServeError with this status instead of ServeHTTP
  Request request = detail::Access::NewRequest();
  Response response = detail::Access::NewResponse();
  DateCache dates;
  std::string_view date;
  PendingPool pool;
};

// What the exchange keeps of a connection between reads. An idle connection holds this and nothing else of
// HTTP's, so it stays small: the buffers come from the pool only while a request or an answer is unfinished.
struct ExchangeState {
  std::unique_ptr<Pending> pending;
  bool closeAfter = false;         // the answers made so far are the connection's last
  bool clientDone = false;         // the last request asked for the close and had no body: nothing more is coming
  std::uint8_t blanksAllowed = 0;  // CR or LF bytes that may still come before the next request line

  // The connection's buffers, from pool when it has none.
  Pending& Buffers(PendingPool& pool) {
    if (pending == nullptr) pending = pool.Take();
    return *pending;
  }
};

// One pass over the bytes that a connection has received: made for each read, on the stack. Answers go to
// the scratch's out, in order; what is left unfinished goes into the connection's buffers with Keep.
class Exchange {
 public:
  enum class Step {
    kLimit,  // a request with a body is in the scratch's request, less its body: ask the handler's BodyLimit
             // with it, then Limit
    kCall,   // a request is ready in the scratch's request: call the handler with it (ServeError when the
             // scratch's errorStatus is set), then Answer
    kFlush,  // the answers so far are large: send them before going on
    kWait,   // nothing more can be done with these bytes: Keep, send the answers, and wait for more bytes
  };

  // data is what arrived; inPending says that it is the connection's own kept input (its buffers' in), which
  // Keep then trims instead of copying. draining makes every answer from now on close the connection.
  Exchange(ExchangeState& st, Scratch& s, std::string_view data, bool inPending, const std::atomic<bool>& draining);

  Step Next();
  // After kCall: the handler returned (returned), or threw, in which case the request gets no answer and the
  // connection ends.
  void Answer(bool returned);
  // After kLimit: what BodyLimit said. The request is then called, or its body read first (with a 100 for a
  // client that waits for one), or refused with 413 when its length is over the limit already.
  void Limit(std::optional<std::size_t> limit);
  // Keeps what is unfinished in the connection's buffers: the start of a request, a body still being
  // thrown away. Also to stop early (after kFlush could not be sent, or when another thread is to go on).
  void Keep();

  // The parse of the request being called, for as long as its call runs; its views point into the bytes given.
  const RequestParser* Current() const { return current_ ? &*current_ : nullptr; }

 private:
  enum class Begun { kAnswered, kLimit, kCall };
  // Parses the request whose header block starts rest; kCall when it is for the handler, kLimit when the
  // handler is to be asked about its body first. bodyRead: its body has been read already, into the
  // connection's buffers, and rest is its header block kept there; only its views are made again.
  Begun begin(std::string_view rest, std::size_t headerSize, bool bodyRead);
  // Fills the scratch's request from the current parse.
  void fillRequest(const Target& target);
  // Once the body kept in the connection's buffers has ended (stopped: its parse failed): sets the call up
  // and returns true, with the 413 when the body passed the limit; refuses the request when its framing is
  // broken.
  bool bodyArrived(bool stopped);
  // The rules for a body that the handler does not take, which is thrown away.
  void discardRules(std::optional<std::uint64_t> length);
  void tooLarge();
  // The answer to the current request, once its call has returned or the server answered it itself.
  void finishRequest();
  void releaseHeld(bool close);
  std::string_view connectionField(bool close, bool keepAlive10);
  void refuse(int status);
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

  ExchangeState& st_;
  Scratch& s_;
  const std::string_view data_;
  const bool inPending_;
  const std::atomic<bool>& draining_;
  std::size_t pos_ = 0;
  std::size_t scanFrom_ = 0;
  bool checkFlush_ = false;

  // The request being answered.
  std::optional<RequestParser> current_;
  std::string_view rest_;  // data from the request's start
  std::size_t headerSize_ = 0;
  bool http10_ = false;
  bool head_ = false;
  bool close_ = false;
  bool keepAlive10_ = false;
  bool readBody_ = false;  // the body is still to be thrown away after the call
  bool http11_ = false;
  bool callReady_ = false;   // the next step is the call
  std::size_t advance_ = 0;  // how far in data the request reaches once answered
};

}  // namespace quarn::httpserver
