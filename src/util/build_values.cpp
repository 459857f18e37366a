#include "util/build_values.hpp"

#ifndef VELK_TEST_BUILD
#define VELK_TEST_BUILD 0
#endif

namespace velk::util {

bool test_build() { return VELK_TEST_BUILD != 0; }

std::string trusted_value(const char* name, std::string_view built) {
  return trusted_value_in<VELK_TEST_BUILD != 0>(name, built);
}

}  // namespace velk::util
