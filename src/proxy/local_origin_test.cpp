/*
 * Runs one table of Host and Origin pairs through is_local_request and compares the answers. The
 * first rows vary the Host without an Origin; the later ones add an Origin, where a wrong one must
 * turn a good Host into a refusal and a good one must not rescue a foreign Host.
 */
#include "proxy/local_origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::proxy {
namespace {

TEST(LocalOrigin, HostsAndOriginsOfThisComputerOnly) {
  using O = std::optional<std::string>;
  struct Case {
    // nullopt is a header that was not sent, which differs from one sent empty: an empty Origin is
    // refused, a missing one is not.
    O host;
    O origin;
    bool local;
  } cases[] = {
      {"localhost:18493", std::nullopt, true},
      {"127.0.0.1:18493", std::nullopt, true},
      {"[::1]:18493", std::nullopt, true},
      {"LOCALHOST", std::nullopt, true},
      {"127.0.0.1", std::nullopt, true},
      {"192.168.1.20:18493", std::nullopt, false},
      {"evil.example:18493", std::nullopt, false},
      {"localhost.evil.example", std::nullopt, false},
      {"127.0.0.2:18493", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"localhost\x01", std::nullopt, false},
      {"localhost:18493", "http://localhost:3000", true},
      {"localhost:18493", "https://127.0.0.1", true},
      {"localhost:18493", "http://[::1]:8080", true},
      {"localhost:18493", "null", false},
      {"localhost:18493", "HTTP://localhost", false},
      {"localhost:18493", "file://", false},
      {"localhost:18493", "", false},
      {"localhost:18493", "https://", false},
      {"localhost:18493", "http://evil.example", false},
      {"localhost:18493", "http://localhost.evil.example", false},
      {"evil.example", "http://localhost", false},
      // An Origin with bytes beyond visible ASCII counts as no Origin.
      {"localhost:18493", "http://\xc3\xa9vil", true},
  };
  for (const auto& c : cases) {
    // The views borrow the row's strings, which outlive the call.
    std::optional<std::string_view> host, origin;
    if (c.host) host = *c.host;
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(is_local_request(host, origin), c.local)
        << "Host " << c.host.value_or("<none>") << ", Origin " << c.origin.value_or("<none>");
  }
}

}  // namespace
}  // namespace velk::proxy
