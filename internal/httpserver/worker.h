#pragma once

// A worker thread and the connections that live on it: each connection's reads, requests, answers and close.

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpserver/answer.h"
#include "internal/httpserver/pending.h"
#include "internal/httpserver/reactor.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kReadSize = 64 * 1024;
// A connection that has sent nothing yet stops holding up a shutdown after this long.
inline constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
// After an answer that closes the connection, input is read and thrown away until the client closes, so that
// unread input does not make the kernel reset the connection and destroy the answer before the client has
// read it; a client that keeps sending past this much, or that has not closed after this long, is cut off.
inline constexpr std::uint32_t kMaxLingerBytes = 4u << 20;
inline constexpr auto kMaxLinger = std::chrono::milliseconds(500);

enum class ConnState : std::uint8_t {
  kNew,      // accepted, no byte received yet
  kActive,   // inside a request: from its first byte until its answer is written
  kIdle,     // between requests, nothing buffered
  kClosing,  // its last answer is written; input is thrown away until the client closes
  kClosed,   // socket closed; freed when its outstanding read or write completes
};

class Worker;

// On one of its worker's lists, which it leaves when it is destroyed.
struct Conn : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  Conn(Socket s, Worker& w) : socket(std::move(s)), worker(&w), since(Clock::now()) {}

  Socket socket;
  Worker* worker;
  std::unique_ptr<Pending> pending;
  Clock::time_point since;  // when it was accepted, or when it began closing
  std::uint32_t lingered = 0;
  ConnState state = ConnState::kNew;
  bool waiting = false;            // a read or write is outstanding or about to start; it completes even after a close
  bool closeAfter = false;         // the answers being written are the connection's last
  bool clientDone = false;         // the last request asked for the close and had no body: nothing more is coming
  std::uint8_t blanksAllowed = 0;  // CR or LF bytes that may still come before the next request line
};

using ConnList = boost::intrusive::list<Conn, boost::intrusive::constant_time_size<false>>;

// What the workers that accept from the server's one listening socket share with the server.
struct Listening {
  // Workers whose copy of the socket is open; the last to close its copy takes over what the kernel completed.
  std::atomic<std::size_t> open{0};
  // Some worker accepted a connection since the server last looked; a pause after that starts short again.
  std::atomic<bool> accepted{false};
  // Called on a worker's thread when its accept fails with something other than "nothing to accept"; the
  // worker accepts nothing more until ResumeAccepting or StopListening.
  std::function<void(Worker&, const boost::system::error_code&)> failed;
};

// What one thread needs to serve a worker's connections. A handler call holds views into it (its request,
// its response, the bytes read), so a thread that stays behind in a blocked call keeps its set, and the
// thread that goes on with the worker brings its own.
struct Scratch {
  Scratch();

  std::unique_ptr<char[]> readBuffer;
  std::string out;  // the answers of one read, sent together
  std::string path;
  std::string header;  // a header block with its folds undone
  Request request = detail::Access::NewRequest();
  Response response = detail::Access::NewResponse();
  DateCache dates;
  std::string_view date;
  PendingPool pool;
};

// An io_context and the connections that live on it, run by one thread at a time. Everything here runs on
// that thread, except the constructor, Run, Halt, the call marker's readers and the destructor.
class Worker {
 public:
  Worker(httpserver::Handler& handler, std::shared_ptr<const std::atomic<bool>> draining);
  // Only once no thread runs it: frees every connection, closing its socket.
  ~Worker();

  asio::io_context& Context() { return ctx_; }

  // Runs the io_context on the calling thread, serving with scratch, until Halt (returns false) or until a
  // handler call of this thread's was taken over by TakeFromCall and has returned (returns true: its answer
  // is on its way to the connection through the thread that runs the io_context now). One thread at a time
  // runs it, besides those still inside calls that were taken over.
  bool Run(Scratch& scratch);
  // Has the calling thread serve with scratch from now on, for a caller that runs the io_context itself.
  void Use(Scratch& scratch);
  // Makes Run return once the handler it is in has finished; runs no more handlers.
  void Halt();

  // The thread that runs the io_context, as the kernel names it.
  pid_t RunningThread() const { return thread_.load(std::memory_order_acquire); }
  // Odd while the thread that runs the io_context is inside a handler call; every call has marks of its
  // own, so that an odd mark seen twice is the same call.
  std::uint64_t CallMark() const { return call_.load(std::memory_order_acquire); }
  // Takes the io_context away from the thread inside the call that mark names, unless that call has
  // returned already. On success the thread touches nothing of the worker's any more but its connection,
  // which it hands back through the io_context once the call returns; the caller must have the io_context
  // run by another thread.
  bool TakeFromCall(std::uint64_t mark) {
    return call_.compare_exchange_strong(mark, mark + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
  }

  // Takes over a socket that was opened on this worker's io_context.
  void Adopt(Socket socket);

  // Accepts connections on the worker's own thread from fd, a copy of the server's listening socket that the
  // worker owns from now on. Each worker accepts for itself, so that a flood of new connections is spread over
  // the threads instead of waiting for one of them. The next three may be called from any thread.
  void Listen(int fd, const tcp& protocol, Listening& shared);
  // After a failed accept.
  void ResumeAccepting();
  // Closes the worker's copy of the listening socket; with takeBacklog the last worker to close its copy first
  // accepts what the kernel has completed already.
  void StopListening(bool takeBacklog);

  // One step of a shutdown: from now on answers close their connections; idle connections, and new ones that
  // have stayed silent for too long, are closed. Returns how many connections are still active or lingering.
  std::size_t Drain();

 private:
  enum class Outcome { kAnswered, kBlocked, kBroken };

  bool draining() const { return draining_->load(std::memory_order_relaxed); }

  // Accepts what the listening socket holds, a batch at a time, then waits for more.
  void acceptSome();
  // Moves this worker to the back of the queue of those waiting for a connection (see RequeueListening), and
  // waits.
  void requeue();
  void waitAcceptable();
  void adopt(int fd);

  // A connection waits for its next bytes with a bare wait rather than a read through Asio, so that an idle
  // connection holds no buffer of its own: the bytes are read straight into the worker's buffer once they are
  // there, on the worker's turn for the connection. The wait re-arms epoll, which a read through Asio would
  // spare, so a read is tried first (see readLater), and the wait is only for a socket that had nothing.
  void waitReadable(Conn& c);

  // Tries a read on the connection's next turn, after those already waiting to be served: by then the client
  // has often sent its next request, and the read takes it without a wait in epoll.
  void readLater(Conn& c);

  void waitWritable(Conn& c);

  static bool hasUnreadBytes(Conn& c);

  // Closes a connection whose wait is outstanding, from outside its own completion; the completion frees it.
  void closeWaiting(Conn& c);

  void destroy(Conn& c);

  // The connection's buffers, from the worker's pool when it has none.
  Pending& buffers(Conn& c);

  void releaseBuffers(Conn& c);

  // Answers every complete request that has arrived, and waits for more.
  void onReadable(Conn& c);

  // Hands what arrived to process, after the unfinished request that the connection holds, if any.
  Outcome take(Conn& c, const char* data, std::size_t size);

  // Throws away what arrives after the last answer, until the client closes.
  void linger(Conn& c);

  static constexpr ssize_t kWouldBlock = -1;
  static constexpr ssize_t kBroken = -2;

  // Reads what the socket holds: the count, 0 at the end of input, kWouldBlock or kBroken.
  ssize_t receive(Conn& c, char* data, std::size_t size);

  // After a blocked write has gone out: requests that arrived with the blocked ones come first.
  void resume(Conn& c);

  // Marks the connection idle when nothing of a request is left, closing it instead while the server
  // drains, and waits for its next bytes.
  void idleOrWait(Conn& c);

  // Answers the complete requests at the start of data, in order, into the scratch's out, and keeps the unfinished
  // rest. kBlocked: the socket stopped taking answers; the rest of data waits in the connection until it does.
  Outcome process(Conn& c, std::string_view data, bool inPending);

  Outcome sendEarly(Conn& c);

  // Sends what process answered and goes on with the connection.
  void finish(Conn& c, Outcome outcome);

  void keepRest(Conn& c, std::string_view data, std::size_t pos, bool inPending, std::size_t scanFrom);

  // Parses the request whose header block starts data, answers it, and throws its body away. Returns how
  // many bytes of data it used.
  std::size_t handleRequest(Conn& c, std::string_view data, std::size_t headerSize);

  // Calls the handler with the request and response of s; false when it threw (which is logged).
  bool callHandler(Scratch& s);

  // Leaves the connection, whose answers so far are in s.out and whose unread input starts at rest, to the
  // thread that now runs the io_context, and unwinds this thread out of it.
  [[noreturn]] static void handBack(Conn& c, Scratch& s, std::string_view rest);

  // On the thread that runs the io_context: sends what a call that was taken over answered, and goes on
  // with its connection.
  void afterCall(Conn& c);

  // Sends the answer that waited for its request's body to be thrown away.
  void releaseHeld(Conn& c, bool close);

  // Decides whether the connection ends after this answer, and which "Connection" field says so.
  std::string_view connectionField(Conn& c, bool close, bool keepAlive10);

  void refuse(Conn& c, int status);

  // Sends the scratch's out in one write. Returns false when the connection is gone or waits for the socket to take the
  // rest.
  bool flush(Conn& c);

  // Continues a write that the socket did not take whole. Returns false when it must wait again or the
  // connection is gone.
  bool flushPending(Conn& c);

  // Returns how much the socket took (0 when it is full), or -1 when the connection is broken.
  ssize_t sendSome(Conn& c, const char* data, std::size_t size, bool last = false);

  // Marks the connection closing after its last answer; see beginLinger.
  void startClosing(Conn& c);
  // Half-closes the connection and moves it to closing_, where it lingers.
  void beginLinger(Conn& c);
  // Sets lingerTimer_ to close the connections on closing_ whose time is up.
  void armLinger();

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  Socket listener_;  // the worker's copy of the listening socket
  tcp listenProtocol_ = tcp::v4();
  Listening* listening_ = nullptr;
  bool acceptPaused_ = false;      // after a failed accept, until ResumeAccepting
  bool tookSinceWait_ = false;     // accepted a connection since it last went to the back of the queue
  std::uint32_t listenRound_ = 0;  // counts Listen and StopListening calls, so that a stale batch does nothing
  httpserver::Handler& handler_;
  // Set once by a shutdown, before it polls the workers, so that an answer being made at that moment already
  // closes its connection. Shared, as a thread still in a call may make its answer after the server has gone.
  const std::shared_ptr<const std::atomic<bool>> draining_;
  ConnList conns_;    // all but those that linger after their last answer...
  ConnList closing_;  // ...which are here, oldest first
  asio::steady_timer lingerTimer_;
  Scratch* s_ = nullptr;  // the running thread's
  std::atomic<pid_t> thread_{0};
  // Written by the running thread around each handler call, read by the server's watch; on a line of its
  // own, so that the watch's reads do not slow down the fields used on every request.
  alignas(64) std::atomic<std::uint64_t> call_{0};
};

}  // namespace quarn::httpserver
