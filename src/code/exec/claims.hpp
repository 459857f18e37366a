#pragma once
// The paths a subagent's "claims" attribute names.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::exec {

// The sandbox path normaliser of the code agent ("~/" and "$home" to /home/velk, trailing "/"
// removed); handed in by the caller.
using NormalizePath = std::function<std::string(std::string_view)>;

// Paths of the comma-separated "claims" attribute (none when the attribute is missing):
// absolute and "~" paths normalised, others stripped of leading "./" and joined to the session
// folder first. Order and duplicates kept.
std::vector<std::string> claims_attr(std::optional<std::string_view> claims, std::string_view session_folder,
                                     const NormalizePath& normalize_path);

}  // namespace velk::code::exec
