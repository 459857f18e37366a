#pragma once
// The skills' plain requests: to the maker's cloud (the revocation list and review signatures, no
// login) and to GitHub. Every request carries the User-Agent "VELK-skills" and a 30-second limit.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velk::skills {

// VELK_CLOUD_URL when set (https, or http to loopback), else the cloud's address from the
// address table; no trailing "/".
std::string cloud_base();

// GET with the skills' User-Agent; bodies above `max_body` are cut off while they stream.
std::expected<net::Response, net::Error> skills_get(const std::string& url, std::size_t max_body = 4u << 20,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// "404 Not Found"; "<unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace velk::skills
