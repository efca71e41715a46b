#pragma once

// A worker: an event loop and the connections that live on it, run by one thread at a time. Its parts are
// apart: accepting (listener.cpp), a connection's I/O and lifetime (connection.cpp), the handler's calls and
// the hand-over of a worker whose thread is held up in one (calls.cpp).

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/errors/error.h"
#include "internal/httpserver/exchange.h"
#include "internal/httpserver/fibers.h"
#include "internal/httpserver/loop.h"
#include "internal/httpserver/server.h"

namespace quarn::httpserver {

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
};

class Worker;

struct ConnListTag;
using ConnHook = boost::intrusive::list_base_hook<boost::intrusive::tag<ConnListTag>,
                                                  boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One accepted socket, on one of its worker's lists, which it leaves when destroyed (closing the socket).
// Registered with epoll once, edge-triggered for both directions; what the edges said is kept in readable and
// writable until a read or write finds the socket empty or full.
struct Conn final : ConnHook, Loop::Watcher, Loop::Turn {
  Conn(int descriptor, Worker& w);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void OnEvents(std::uint32_t events);
  void OnTurn();

  ExchangeState ex;
  Worker* worker;
  // The peer's "ip:port", made on its first request.
  char peer[56];
  std::uint8_t peerSize = 0;
  Clock::time_point since;  // when it was accepted, or when it began closing
  std::uint32_t lingered = 0;
  const int fd;
  ConnState state = ConnState::kNew;
  bool readable = true;       // input may be waiting
  bool writable = true;       // the socket may take more
  bool awaitsInput = false;   // its next step is a read once readable
  bool awaitsOutput = false;  // its next step is a write once writable
  bool inCall = false;        // a handler call of it was taken over: the thread in it owns the connection
  bool pipelining = false;    // its last turn answered a buffer's worth: its next read is a share of one
};

using ConnList =
    boost::intrusive::list<Conn, boost::intrusive::base_hook<ConnHook>, boost::intrusive::constant_time_size<false>>;

// What the workers that accept from the server's one listening socket share with the server.
struct Listening {
  // Workers whose copy of the socket is open; the last to close its copy takes over what the kernel completed.
  std::atomic<std::size_t> open{0};
  // Some worker accepted a connection since the server last looked; a pause after that starts short again.
  std::atomic<bool> accepted{false};
  // Called on a worker's thread when its accept fails with something other than "nothing to accept" (the
  // errno); the worker accepts nothing more until ResumeAccepting or StopListening.
  std::function<void(Worker&, int)> failed;
};

class Worker {
 public:
  // Fails when the process has no descriptors left for the loop.
  [[nodiscard]] static errors::Result<std::shared_ptr<Worker>> Make(Handler& handler,
                                                                    std::shared_ptr<const std::atomic<bool>> draining);
  // Only once no thread runs it: frees every connection, closing its socket.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Loop& GetLoop() { return *loop_; }

  // Runs the loop on the calling thread, serving with scratch, until Halt (kStopped) or until the loop was
  // handed to another thread (kHandedOver) for turn (see Loop::Run). One thread at a time runs it, besides
  // those still inside calls that were taken over.
  Loop::End Run(Scratch& scratch, std::uint64_t turn);
  // From any thread: makes Run return once the callback it is in has returned; the loop runs no more.
  void Halt() { loop_->Stop(); }

  // Takes over an accepted socket: non-blocking, close-on-exec, referred to by no other descriptor.
  void Adopt(int fd);

  // Accepts connections on the worker's own thread from fd, a copy of the server's listening socket that the
  // worker owns from now on. Each worker accepts for itself, so that a flood of new connections is spread over
  // the threads instead of waiting for one of them. The next three may be called from any thread.
  void Listen(int fd, Listening& shared);
  // After a failed accept.
  void ResumeAccepting();
  // Closes the worker's copy of the listening socket; with takeBacklog the last worker to close its copy first
  // accepts what the kernel has completed already.
  void StopListening(bool takeBacklog);

  // One step of a shutdown, on the loop's thread: from now on answers close their connections; idle
  // connections, and new ones that have stayed silent for too long, are closed. Returns how many connections
  // are still active or lingering.
  std::size_t Drain();

  // The state of the worker's handler calls, which the crew reads and moves on (see calls.cpp). The value
  // counts calls in steps of kCallStep; its low bits are kNoCall, kInCall or kReleased.
  // The CPU time of the thread that runs the loop, or is in a call of it; zero when that cannot be told.
  Clock::duration RunningCPUTime() const;

  static constexpr std::uint64_t kCallStep = 4;
  static constexpr std::uint64_t kNoCall = 0;
  static constexpr std::uint64_t kInCall = 1;
  static constexpr std::uint64_t kReleased = 2;  // the call announced that it may block: the loop is free
  std::atomic<std::uint64_t>& CallState() { return call_; }
  // Takes the loop from the thread in the call whose state is seen (kInCall or kReleased), unless that call
  // has returned or the loop has been taken already. On success the caller owns the loop and must have it run,
  // with the turn returned, by another thread or by none (when the server stops).
  bool TakeFromCall(std::uint64_t seen, std::uint64_t& turn);

  // Set by the crew: called on the thread of a call that announced that it may block, to hand the loop to
  // another thread at once; seen is the call's state.
  std::function<void(Worker&, std::uint64_t seen)> offer;
  // Set by the crew: called when a call begins while the crew's monitor sleeps.
  std::function<void()> wakeMonitor;
  const std::atomic<bool>* monitorAsleep = nullptr;

  // The calls parked on the loop (fibers.cpp), touched only by the loop's owner; once parkingClosed, calls wait
  // on their threads instead.
  ParkedList parked;
  // WaitReadable's registrations, by descriptor number: one for each number ever waited on (no more than the
  // descriptors open at once, as numbers are reused lowest first), for as long as the worker lives.
  std::unordered_map<int, std::unique_ptr<KeptWatch>> kept;
  std::atomic<bool> parkingClosed{false};
  // Once no thread runs the loop any more (the server has stopped), on the thread that stopped it: resumes every
  // call still parked, whose waits then fail, so that none of them holds what a call still running on another
  // thread waits for (a pool's connection) until that call has ended. Again, it does nothing.
  void CloseParking() noexcept;

 private:
  friend struct Conn;
  friend class Listener;
  Worker(std::unique_ptr<Loop> loop, Handler& handler, std::shared_ptr<const std::atomic<bool>> draining);

  bool draining() const { return draining_->load(std::memory_order_relaxed); }

  enum class Outcome { kAnswered, kBlocked, kBroken, kTakenOver };

  // connection.cpp
  void onReadable(Conn& c, Scratch& s);
  void onWritable(Conn& c, Scratch& s);
  // Waits for the connection's next bytes: at once on its next turn when an edge may have been missed.
  void waitReadable(Conn& c);
  // Tries a read on the connection's next turn, after those already waiting to be served: by then the client
  // has often sent its next request, and the read takes it without a wait in epoll.
  void readLater(Conn& c) { loop_->Defer(c); }
  void waitWritable(Conn& c);
  static bool hasUnreadBytes(const Conn& c);
  void destroy(Conn& c, Scratch& s);
  void releaseBuffers(Conn& c, Scratch& s);
  Outcome take(Conn& c, Scratch& s, const char* data, std::size_t size);
  void linger(Conn& c, Scratch& s);
  static constexpr ssize_t kWouldBlock = -1;
  static constexpr ssize_t kBroken = -2;
  ssize_t receive(Conn& c, char* data, std::size_t size);
  void resume(Conn& c, Scratch& s);
  void idleOrWait(Conn& c, Scratch& s);
  // Answers the complete requests at the start of data, in order, into the scratch's out, and keeps the
  // unfinished rest. kBlocked: the socket stopped taking answers; the rest waits in the connection until it
  // does. kTakenOver: a call was taken over, and the connection is on its way back to the loop's new owner.
  Outcome process(Conn& c, Scratch& s, std::string_view data, bool inPending);
  Outcome sendEarly(Conn& c, Scratch& s);
  void finish(Conn& c, Scratch& s, Outcome outcome);
  bool flush(Conn& c, Scratch& s);
  bool flushPending(Conn& c, Scratch& s);
  // How much the socket took (0 when it is full), or -1 when the connection is broken.
  ssize_t sendSome(Conn& c, const char* data, std::size_t size, bool last = false);
  void startClosing(Conn& c, Scratch& s);
  void beginLinger(Conn& c);
  void armLinger();
  void onLingerTimer();
  // On the thread of a call that was taken over: sends the answers it made, keeping what the socket does not
  // take for the loop's owner; false when it kept some.
  bool sendAfterCall(Conn& c, Scratch& s);
  // On the thread of a call that was taken over (owner false), once the server has stopped: the requests it
  // read after that call get no further call of the handler, which the server no longer vouches for; their
  // connection is closed without an answer.
  bool stoppedAfterCall(bool owner) const { return !owner && loop_->Stopped(); }
  // Posts the connection back to the loop's new owner, and returns kTakenOver once there is one.
  Outcome handBack(Conn& c, std::uint64_t turn);
  // On the loop's owner: sends what a call that was taken over answered, and goes on with its connection.
  void afterCall(Conn& c);

  // calls.cpp
  struct CallResult {
    bool returned;   // false: the handler threw, which is logged
    bool takenOver;  // the loop went to another thread meanwhile
  };
  CallResult call(Conn& c, Scratch& s);
  // Calls the handler with the request and response of s; false when it threw, which is logged.
  bool invoke(Conn& c, Scratch& s);
  // Asks the handler's BodyLimit about the request of s; false when it threw, which is logged.
  bool askLimit(Conn& c, Scratch& s, std::optional<std::size_t>& limit);
  // Points the scratch's peer at the connection's address text, making it first.
  static void peerText(Conn& c, Scratch& s);
  // After a call was taken over, before the thread leaves the loop's callback: waits until the thread that
  // took it has moved the loop's turn on, which it does right after taking it.
  void awaitNewOwner(std::uint64_t turn);

  // listener.cpp
  void acceptSome();
  void requeue();
  void adopt(int fd);
  void closeListener();

  struct ListenerWatch final : Loop::Watcher, Loop::Turn {
    explicit ListenerWatch(Worker& w);
    void OnEvents(std::uint32_t events);
    Worker& worker;
  };

  const std::unique_ptr<Loop> loop_;
  Handler& handler_;
  // Set once by a shutdown, before it polls the workers, so that an answer being made at that moment already
  // closes its connection. Shared, as a thread still in a call may make its answer after the server has gone.
  const std::shared_ptr<const std::atomic<bool>> draining_;
  ConnList conns_;    // all but those that linger after their last answer...
  ConnList closing_;  // ...which are here, oldest first
  Loop::Timer lingerTimer_;
  Scratch* s_ = nullptr;       // the running thread's
  std::uint64_t runTurn_ = 0;  // the turn of the running thread

  ListenerWatch listener_{*this};
  int listenFd_ = -1;  // the worker's copy of the listening socket
  Listening* listening_ = nullptr;
  bool acceptPaused_ = false;   // after a failed accept, until ResumeAccepting
  bool tookSinceWait_ = false;  // accepted a connection since it last went to the back of the queue
  bool exclusive_ = true;       // the kernel takes EPOLLEXCLUSIVE

  // Written by the running thread around each handler call, read by the crew; on a line of its own, so that
  // the crew's reads do not slow down the fields used on every request.
  alignas(64) std::atomic<std::uint64_t> call_{0};
  std::atomic<clockid_t> runningClock_{CLOCK_THREAD_CPUTIME_ID};
};

}  // namespace quarn::httpserver
