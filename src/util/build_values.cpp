/*
 * Settles at compile time, through VELK_TEST_BUILD, whether the environment is consulted; without
 * a definition from the build it is 0 and the sandbox name takes the default below.
 */
#include "util/build_values.hpp"

#ifndef VELK_TEST_BUILD
#define VELK_TEST_BUILD 0
#endif
#ifndef VELK_SANDBOX_OS_NAME
#define VELK_SANDBOX_OS_NAME "Debian 12"
#endif

namespace velk::util {

bool test_build() { return VELK_TEST_BUILD != 0; }

std::string trusted_value(const char* name, std::string_view built) {
  return trusted_value_in<VELK_TEST_BUILD != 0>(name, built);
}

const char* test_env(const char* name) {
  if constexpr (VELK_TEST_BUILD != 0) return std::getenv(name);
  (void)name;
  return nullptr;
}

std::string_view sandbox_os_name() { return VELK_SANDBOX_OS_NAME; }

}  // namespace velk::util
