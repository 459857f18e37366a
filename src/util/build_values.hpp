#pragma once
// Trusted values that a build carries: the keys and digests that downloads and signed manifests
// are checked against (the sandbox image's key, the base system's digest). They are build values,
// fixed when the program is compiled. Only a test build (the CMake option VELK_TEST_BUILD, which
// the project's own test set-up turns on) lets the environment replace them, so tests can sign
// their own images; the shipped program never reads them from the environment.
#include <cstdlib>
#include <string>
#include <string_view>

namespace velk::util {

// Whether this build is a test build (VELK_TEST_BUILD).
bool test_build();

// `built`, or in a test build the environment variable `name` when it is set and not empty.
template <bool TestBuild>
std::string trusted_value_in(const char* name, std::string_view built) {
  if constexpr (TestBuild) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return std::string(built);
}

// The value for this build.
std::string trusted_value(const char* name, std::string_view built);

}  // namespace velk::util
