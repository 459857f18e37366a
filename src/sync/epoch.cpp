/*
 * Writes a granted epoch as a single request header and sorts the cloud's answers: a 2xx response
 * passes through, a 409 becomes one of two fixed words, and another status becomes a text with a
 * shortened body.
 */
#include "sync/epoch.hpp"

#include "helpers/unicode.hpp"

namespace velk::sync {

net::Headers epoch_header(std::uint64_t epoch) {
  if (epoch == 0) return {};
  return {{"x-velk-epoch", std::to_string(epoch)}};
}

std::expected<net::Response, std::string> check_epoch(net::Response answer) {
  if (answer.status >= 200 && answer.status <= 299) return answer;
  if (answer.status == 409) {
    if (answer.body.find("stale_epoch") != std::string::npos) return std::unexpected(std::string("stale_epoch"));
    return std::unexpected(std::string("cloud_busy"));
  }
  return std::unexpected("HTTP " + std::to_string(answer.status) + ": " +
                         std::string(helpers::first_chars(answer.body, 200)));
}

}  // namespace velk::sync
