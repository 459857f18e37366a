#pragma once
// SHA-256 as 64 lower-case hexadecimal digits.
#include <string>
#include <string_view>

namespace velk::shared {

std::string sha256_hex(std::string_view bytes);

}  // namespace velk::shared
