// A worker driven by hand over a socket pair, for the fuzz targets and tests that need no TCP connection.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "internal/httpserver/detail.h"
#include "internal/httpserver/worker.h"

namespace quarn::httpserver::detail {

std::string ServeInProcess(Handler& handler, const std::vector<std::string_view>& pieces) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return {};
  const int peer = fds[1];
  // The worker's thread is never started: its io_context runs here, between the writes and reads below.
  Worker worker(handler, std::make_shared<std::atomic<bool>>(false));
  Scratch scratch;
  worker.Use(scratch);
  Socket socket(worker.Context());
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(peer);
    return {};
  }
  worker.Adopt(std::move(socket));

  std::string out;
  bool ended = false;  // the server closed its side
  // Lets the worker run and collects its answers until neither it nor the socket has anything left to do.
  const auto settle = [&] {
    for (;;) {
      bool progressed = worker.Context().poll() > 0;
      char buffer[16384];
      ssize_t n = -1;
      while (!ended && (n = ::recv(peer, buffer, sizeof buffer, 0)) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
          break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        progressed = true;
      }
      if (n == 0) ended = true;
      if (!progressed) return;
    }
  };
  for (std::string_view piece : pieces) {
    while (!piece.empty() && !ended) {
      const ssize_t n = ::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ended = true;  // the server closed the connection and threw the rest away
        break;
      }
      if (n > 0) piece.remove_prefix(static_cast<std::size_t>(n));
      settle();
    }
    settle();
  }
  ::shutdown(peer, SHUT_WR);
  settle();
  ::close(peer);
  settle();
  return out;
}

}  // namespace quarn::httpserver::detail
