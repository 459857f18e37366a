/*
 * Decides from the texts of Host and Origin alone whether a request is local; no name is looked
 * up. is_local_request screens both texts for odd bytes, then puts their host parts through
 * is_local_host.
 */
#include "proxy/local_origin.hpp"

#include <string>

namespace velk::proxy {
namespace {

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  return true;
}

}  // namespace

bool is_local_host(std::string_view text) {
  std::string_view host;
  if (text.starts_with("[")) {
    host = text.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    // Without a port, find gives npos and substr keeps the whole text.
    host = text.substr(0, text.find(':'));
  }
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

bool is_local_request(std::optional<std::string_view> host, std::optional<std::string_view> origin) {
  const bool host_ok = host && visible_ascii(*host) && is_local_host(*host);
  if (!origin || !visible_ascii(*origin)) return host_ok;
  std::string_view o = *origin;
  std::string_view rest;
  if (o.size() >= 7 && o.starts_with("http://")) {
    rest = o.substr(7);
  } else if (o.size() >= 8 && o.starts_with("https://")) {
    rest = o.substr(8);
  } else {
    return false;
  }
  return host_ok && is_local_host(rest);
}

}  // namespace velk::proxy
