#pragma once
// Trusted values that a build carries: the keys and digests that downloads and signed manifests
// are checked against (the sandbox image's key, the base system's digest). They are build values,
// fixed when the program is compiled. The tests' programs and binaries (velk-testing, every test
// binary) let the environment replace them, so tests can sign their own images, and read the
// variables of the test hooks (shorter periods, a shared root cache, fixed ports); the program
// users run (build/velk) never reads either from its environment. The two kinds differ only in
// build_values.cpp, compiled once for each.
#include <cstdlib>
#include <string>
#include <string_view>

namespace velk::util {

// Whether this is one of the tests' programs.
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

// A test hook's variable: its value in a test build, never (nullptr) in the program users run.
const char* test_env(const char* name);

// The system "Set up the sandbox" makes with this build's values, for the texts that name it:
// "Linux Mint 22.3" where the build carries the maker's image key or the Ubuntu base with Mint's
// keyring, else "Debian 12".
std::string_view sandbox_os_name();

}  // namespace velk::util
