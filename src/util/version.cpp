#include "util/version.hpp"

// Weak, so that a program linking its own strong definition replaces it; nothing may fold the
// value at compile time, so every reader goes through version().
extern "C" {
__attribute__((weak)) extern const char velk_version_text[] = "1.2.10";
}

namespace velk::util {

std::string_view version() { return velk_version_text; }

}  // namespace velk::util
