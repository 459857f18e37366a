#pragma once
// Boost.Asio's sockets close-on-exec from the call that makes them. Asio opens a socket with a plain
// socket() and accepts with a plain accept(), so a program started meanwhile (by any thread, any
// way) would inherit the connection; here the socket is made by the system call that takes the
// flag and handed to Asio, which takes a socket it did not open.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace velk::net {

// Opens `socket` (a socket or an acceptor) for `protocol`, close-on-exec; whatever it held before
// is closed first.
template <class Socket, class Protocol>
void open_close_on_exec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  socket.close(ec);
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Waits for the next connection on `acceptor` (opened with open_close_on_exec, listening, in
// non-blocking mode) and takes it close-on-exec: `done(error, socket)`, the socket on the
// acceptor's executor. A connection that went away before it was taken is skipped.
template <class Handler>
void async_accept_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor, Handler done) {
  using boost::asio::ip::tcp;
  acceptor.async_wait(tcp::acceptor::wait_read, [&acceptor, done = std::move(done)](boost::system::error_code ec) mutable {
    tcp::socket socket(acceptor.get_executor());
    if (ec) {
      done(ec, std::move(socket));
      return;
    }
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
        async_accept_close_on_exec(acceptor, std::move(done));
        return;
      }
      ec.assign(errno, boost::system::system_category());
      done(ec, std::move(socket));
      return;
    }
    const auto local = acceptor.local_endpoint(ec);
    if (!ec) socket.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
    done(ec, std::move(socket));
  });
}

}  // namespace velk::net
