#pragma once
// A request whose body is produced while it is sent (an upload too large to hold, such as a model
// joined from its parts), through the same client as every other request.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "net/http_client.hpp"

namespace velk::net {

// Answers the next piece of the body, an empty piece at its end, or an error text that aborts the
// request (the exchange then fails with that text). Called on the thread that drives the
// exchange; it may block.
using BodySource = std::function<std::expected<std::string, std::string>()>;

// Sends `request` (its method and headers; its `body` is not used) with the body from `source`:
// announced by `size` when given, else chunked. Answers status, headers and the whole answer.
std::expected<Response, Error> fetch_with_body(const Request& request, BodySource source,
                                               std::optional<std::uint64_t> size, const Limits& limits,
                                               std::stop_token stop = {});

}  // namespace velk::net
