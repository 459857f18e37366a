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

// The maker's review key (Ed25519, hex) this build trusts: the build value VELK_SKILL_REVIEW_KEY,
// never taken from the network, so nobody between the program and the cloud can swap it. Empty in
// a build without it: then no package counts as reviewed.
std::string_view built_in_review_key();

struct CheckOptions {
  std::string review_key = std::string(built_in_review_key());  // tests use a key of their own
};

// The review signature the cloud holds for a digest, or none.
std::optional<std::string> fetch_review_signature(std::string_view digest);

std::expected<std::optional<PackageInfo>, std::string> check_package(const std::string& skill_md,
                                                                     const std::vector<PackageFile>& files,
                                                                     const CheckOptions& options = {});

}  // namespace velk::skills
