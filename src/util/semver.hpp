#pragma once
// Semantic versions (semver.org 2.0.0): reading "1.2.10", "v2.0.0-rc.1+build.5" and comparing by
// precedence, as the update check decides whether a release is newer than the running program.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::util {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata; ignored by the comparison
};

// Reads MAJOR.MINOR.PATCH[-PRE][+BUILD], with an optional leading "v". Numbers have no leading
// zero (except 0 itself) and fit 64 bits; identifiers are non-empty [0-9A-Za-z-]; a numeric
// pre-release identifier has no leading zero. None for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release ranks below its release; pre-release
// identifiers compare left to right (numeric ones as numbers and below alphanumeric ones, a
// shorter list below a longer one with the same start). Build metadata does not count.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// True when `candidate` is a newer version than `current`. Versions are read as semantic
// versions, a missing minor or patch number counting as 0 ("v2" is 2.0.0, "1.2-beta" is
// 1.2.0-beta, which ranks below 1.2). A text that is no such version is compared as a list of
// numbers split at "." and "-" (a leading "v" dropped, a piece that is no number counting as 0,
// the longer list newer when one is the start of the other).
bool version_newer(std::string_view candidate, std::string_view current);

}  // namespace velk::util
