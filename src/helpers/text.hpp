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

}  // namespace velk::helpers

namespace velk::helpers::code {
// One single-quoted shell word; each ' becomes '\''. Always quoted, '' for the empty text.
std::string shell_quote(std::string_view text);
}  // namespace velk::helpers::code

namespace velk::helpers::agent {
// The telling lines of a command output: the last four lines with an error word, else the last
// remaining line, else nothing. Views into `output`.
std::vector<std::string_view> error_lines(std::string_view output);
}  // namespace velk::helpers::agent

namespace velk::helpers::code::agent {
// The sandbox path normaliser of the code agent ("~/" and "$home" to /home/velk, trailing "/"
// removed); handed in by the caller.
using NormalizePath = std::function<std::string(std::string_view)>;

// Paths of the comma-separated "claims" attribute (none when the attribute is missing):
// absolute and "~" paths normalised, others stripped of leading "./" and joined to the session
// folder first. Order and duplicates kept.
std::vector<std::string> claims_attr(std::optional<std::string_view> claims, std::string_view session_folder,
                                     const NormalizePath& normalize_path);
}  // namespace velk::helpers::code::agent

namespace velk::helpers::team {
struct PlanPart {
  std::uint64_t number = 0;
  std::vector<std::uint64_t> needs;  // numbers of the parts whose results this part needs
};
// "Part N: result" for each needed part that has a result, joined with a blank line.
// `results` runs parallel to `plan`; `index` is the position of the part in `plan`.
std::string needed_results(const std::vector<PlanPart>& plan,
                           const std::vector<std::optional<std::string>>& results, std::size_t index);
}  // namespace velk::helpers::team
