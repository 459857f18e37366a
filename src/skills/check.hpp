#pragma once
// The package check of a fetched skill: no package (no "manifest.json"), a broken package (a
// message), or its package record with the digest, the author's signature state, whether the
// maker reviewed exactly this content, and whether it is revoked.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/github.hpp"
#include "skills/package.hpp"

namespace velk::skills {

// The maker's review key (Ed25519, hex). Built into the program and never taken from the network,
// so nobody between the program and the cloud can swap it. This value is a placeholder whose
// private half was never kept: no review verifies until the maker's real key replaces it.
inline constexpr std::string_view kReviewPublicKey = "dd16b753fc4b41fa6ecd14a2035e9a96ec1e703ee63f25ba6829701ad20cf124";

struct CheckOptions {
  std::string review_key = std::string(kReviewPublicKey);  // tests use a key of their own
};

// The review signature the cloud holds for a digest, or none.
std::optional<std::string> fetch_review_signature(std::string_view digest);

std::expected<std::optional<PackageInfo>, std::string> check_package(const std::string& skill_md,
                                                                     const std::vector<PackageFile>& files,
                                                                     const CheckOptions& options = {});

}  // namespace velk::skills
