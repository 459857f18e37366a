#pragma once
// The sync epoch on the wire: the cloud grants an epoch to the device that may write the account's
// synchronised data; every sync request, the settings push and the SSH tunnel's handshake carry it,
// and the cloud refuses an outdated one with 409.
#include <cstdint>
#include <expected>
#include <string>

#include "net/http_client.hpp"

namespace velk::sync {

// "x-velk-epoch: <epoch>" in decimal; nothing for epoch 0 (none granted yet).
net::Headers epoch_header(std::uint64_t epoch);

// An answer the caller may use (2xx, body untouched), or: "stale_epoch" (409 whose body mentions
// it), "cloud_busy" (any other 409), "HTTP <status>: <the body's first 200 characters>".
std::expected<net::Response, std::string> check_epoch(net::Response answer);

}  // namespace velk::sync
