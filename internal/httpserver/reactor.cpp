// Asio's epoll reactor, reached past its interface; see reactor.h.
#include "internal/httpserver/reactor.h"

#include <sys/epoll.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <cerrno>
#include <cstdint>

namespace quarn::httpserver {

namespace {

using asio::detail::epoll_reactor;

// The socket's implementation, which Asio keeps to the socket and its subclasses.
struct SocketAccess : Socket {
  using Socket::impl_;
};
auto& implementation(Socket& socket) { return (socket.*&SocketAccess::impl_).get_implementation(); }

// The reactor's epoll descriptor, which it keeps private; an explicit instantiation may name a private member.
struct EpollFd {
  using Type = int epoll_reactor::*;
};
EpollFd::Type memberOf(EpollFd);
template <typename Tag, typename Tag::Type Member>
struct Expose {
  friend typename Tag::Type memberOf(Tag) { return Member; }
};
template struct Expose<EpollFd, &epoll_reactor::epoll_fd_>;

constexpr std::uint32_t kExclusiveEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;

epoll_reactor& reactorOf(Socket& socket) { return asio::use_service<epoll_reactor>(socket.get_executor().context()); }

}  // namespace

void AssignAccepted(Socket& socket, const tcp& protocol, int fd, boost::system::error_code& ec) {
  socket.assign(protocol, fd, ec);
  if (ec) return;
  namespace ops = asio::detail::socket_ops;
  auto& state = implementation(socket).state_;
  state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
}

void AssignListening(Socket& socket, const tcp& protocol, int fd, boost::system::error_code& ec) {
  socket.assign(protocol, fd, ec);
  if (ec) return;
  const int epfd = reactorOf(socket).*memberOf(EpollFd{});
  epoll_event ev{};
  ev.events = kExclusiveEvents;
  ev.data.ptr = implementation(socket).reactor_data_;
  if (::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) != 0) return;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return;
  // What Asio registered.
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return;
  ec.assign(errno, boost::system::system_category());
  boost::system::error_code ignored;
  socket.release(ignored);
}

boost::system::error_code RequeueListening(Socket& socket) {
  const int epfd = reactorOf(socket).*memberOf(EpollFd{});
  const int fd = socket.native_handle();
  // Not registered any more when an earlier attempt failed after this.
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  epoll_event ev{};
  ev.data.ptr = implementation(socket).reactor_data_;
  // Registering again reports a connection that came in between.
  ev.events = kExclusiveEvents;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
  if (errno == EINVAL) {
    ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
  }
  return {errno, boost::system::system_category()};
}

}  // namespace quarn::httpserver
