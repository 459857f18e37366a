#pragma once
// Inside the model client: one read of a model list per address and credentials at a time. The
// free catalogue and the paid list of one provider (gemini) read the same address with the same
// key; a second asker while a read runs takes that read's answer instead of asking again.
#include <expected>
#include <stop_token>

#include "net/http_client.hpp"

namespace velk::llm_client {

std::expected<net::Response, net::Error> read_list_once(const net::Request& request, const net::Limits& limits,
                                                        std::stop_token stop = {});

}  // namespace velk::llm_client
