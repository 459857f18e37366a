#pragma once
// For the files that drive libcurl: its sockets are opened close-on-exec, so a program started
// while a connection is pooled never holds a copy of it. libcurl opens them with a plain socket()
// unless it is given the opening; here the system call takes the flag, and a socket it gets any
// other way has the flag set before it connects.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

namespace velk::net {

inline curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

inline int close_on_exec_socket(void*, curl_socket_t fd, curlsocktype) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

inline void keep_socket_from_programs(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &close_on_exec_socket);
}

}  // namespace velk::net
