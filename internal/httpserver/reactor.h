#pragma once

// What the workers ask of Asio's epoll reactor that its interface has no call for: each saves system calls
// on every connection, and each relies on how Asio 1.81 keeps its descriptors.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quarn::httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// Hands an accepted descriptor to socket, telling Asio that it is non-blocking already (accept4 made it so)
// and that no other descriptor refers to it. That spares the call that would make it non-blocking again, and
// the removal from epoll before the close, which the close does by itself.
void AssignAccepted(Socket& socket, const tcp& protocol, int fd, boost::system::error_code& ec);

// Hands a worker's copy of the listening socket to socket, registered with EPOLLEXCLUSIVE: the kernel then
// wakes one waiting worker for a new connection instead of every one, all but one of them to find nothing to
// accept. Asio's own attempts to modify the registration fail harmlessly (the kernel refuses to modify an
// exclusive one), so a wait on the socket completes on the next connection only, not on one already
// waiting: a worker waits only once an accept found nothing. Where the kernel has no EPOLLEXCLUSIVE, the
// registration stays Asio's. On failure the descriptor is left to the caller.
void AssignListening(Socket& socket, const tcp& protocol, int fd, boost::system::error_code& ec);

// Moves the worker of a socket from AssignListening to the back of the kernel's queue of those waiting for a
// new connection, which wakes the first one in it that waits. Without it, the worker first in the queue takes
// every connection that arrives while it waits, as connections opened one after another by a client pool do.
// The registration is removed and made again; when making it fails (the kernel is out of memory, or the
// user out of epoll watches, which the removal may have handed to another thread's registration), the socket
// is left unregistered, and a wait on it never completes until a later call succeeds.
boost::system::error_code RequeueListening(Socket& socket);

}  // namespace quarn::httpserver
