#pragma once
// Which requests count as local: the local API answers only pages and programs on this computer.
// A browser page of another site that resolves its own name to 127.0.0.1 (DNS rebinding) still
// sends its own name as Host, and a page that calls us from elsewhere sends its Origin: both are
// refused, as the window's bridge refuses them.
#include <optional>
#include <string_view>

namespace velk::proxy {

// "localhost", "127.0.0.1" or "::1" (ASCII case ignored), with any port, "[::1]" in brackets.
bool is_local_host(std::string_view host);

// The Host header must name a local host; an Origin, when sent, must be an http(s) address of a
// local host. A header holding anything but visible ASCII or tabs counts as missing (Host) or as
// no Origin.
bool is_local_request(std::optional<std::string_view> host, std::optional<std::string_view> origin);

}  // namespace velk::proxy
