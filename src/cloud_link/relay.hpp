#pragma once
// The desktop stream relay: for each remote view the cloud asks for, a websocket to the cloud
// (/api/pc/vnc/<id>) and one to the sandbox desktop's local bridge, with every message passed on
// unchanged in both directions until either side ends.
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "cloud_link/link.hpp"

namespace velk::cloud_link {

// Runs one view after the user's yes ("desktop"); never fails (a failure is logged and followed by
// the desktop's health check). The viewer count goes up for the view's life. The view ends with
// `stop` and when the user signs out (end_signed_in_channels).
void desktop_stream(const std::shared_ptr<CloudLink>& link, const std::string& view_id, std::stop_token stop = {});

// What one direction of a view may hold read but not yet written on the other side.
inline constexpr std::size_t kRelayWindowMessages = 64;
inline constexpr std::size_t kRelayWindowBytes = 4u << 20;

// The cloud's address of a view: the base's "https://" as "wss://" (and "http://" as "ws://"),
// "/api/pc/vnc/" and the id with every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string view_url(std::string_view base, std::string_view view_id);

}  // namespace velk::cloud_link
