/*
 * Checks the order in which a base address is chosen, and that plain http to a host outside
 * loopback gives way to the built-in address. Environment variables and overrides are shared by
 * the whole process, so each test clears what it sets.
 */
#include "net/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velk::net::endpoints {
namespace {

TEST(Endpoints, EnvironmentThenOverrideThenBuiltin) {
  ::unsetenv("VELK_ENDPOINT_OPENAI");
  EXPECT_EQ(base("openai"), "https://api.openai.com");
  EXPECT_EQ(base("no-such-service"), "");
  {
    // The slash at the end is stripped when the override is stored.
    ScopedOverride o("openai", "http://127.0.0.1:5000/");
    EXPECT_EQ(base("openai"), "http://127.0.0.1:5000");
    ::setenv("VELK_ENDPOINT_OPENAI", "https://proxy.example.org", 1);
    EXPECT_EQ(base("openai"), "https://proxy.example.org");
    ::unsetenv("VELK_ENDPOINT_OPENAI");
  }
  EXPECT_EQ(base("openai"), "https://api.openai.com");
}

TEST(Endpoints, PlainHttpToAnotherHostIsNotUsed) {
  ScopedOverride o("mistral", "http://mistral.example.org");
  EXPECT_EQ(base("mistral"), builtin("mistral"));
  ::setenv("VELK_ENDPOINT_GEMINI", "http://10.1.1.1:80", 1);
  EXPECT_EQ(base("gemini"), builtin("gemini"));
  ::unsetenv("VELK_ENDPOINT_GEMINI");
}

}  // namespace
}  // namespace velk::net::endpoints
