#pragma once
// For the files that drive libcurl: its sockets are made close-on-exec as they open, so a program
// started while a connection is pooled never holds a copy of it.
#include <curl/curl.h>
#include <fcntl.h>

namespace velk::net {

inline int close_on_exec_socket(void*, curl_socket_t fd, curlsocktype) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

inline void keep_socket_from_programs(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &close_on_exec_socket);
}

}  // namespace velk::net
