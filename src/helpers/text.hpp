#pragma once
// Text routines several subsystems share: shell quoting, error lines of command output, claimed
// paths, results of needed team parts and query encoding.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::helpers {
// application/x-www-form-urlencoded: ASCII letters, digits and - . _ ~ stay, a blank becomes
// "+", every other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);
// A path segment or query value: as above, but a blank becomes "%20" too.
std::string percent_encode(std::string_view text);

// One single-quoted shell word; each ' becomes '\''. Always quoted, '' for the empty text.
std::string shell_quote(std::string_view text);

}  // namespace velk::helpers

