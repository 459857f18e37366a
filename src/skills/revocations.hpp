#pragma once
// The maker's list of revoked skill packages (content digests and author keys): fetched at most
// once a day, cached in "skill_revoked.json" of the data folder, and applied to the installed
// packages once at every program start.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/skill_manifest.hpp"

namespace velk::skills {

// A list from the cloud: one object with "digests" and "keys", both arrays of texts.
std::expected<shared::Revoked, std::string> parse_revoked(std::string_view text);
std::filesystem::path revocation_cache_path();
// The cached list; empty lists when the file is missing or unreadable.
shared::Revoked load_cached_revocations(const std::filesystem::path& path);
// The current list: the cache while it is younger than a day, else the cloud's answer when it
// came with a success status and the expected shape (then cached), else the last good cache.
shared::Revoked refresh_revocations();
// Marks installed packages revoked (or releases them) by the current list. Never fails.
void apply_revocations();
// The revocation rule for one package.
bool is_revoked(const shared::Revoked& list, std::string_view digest, std::string_view author_key);

}  // namespace velk::skills
