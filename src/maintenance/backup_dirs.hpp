#pragma once
// The backup folders of the vault.
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::maintenance {

// Full paths of the real directories in `folder` (files and symbolic links skipped).
std::vector<std::filesystem::path> backup_dirs(const std::filesystem::path& folder);

}  // namespace velk::maintenance
