#pragma once
// The hook inputs of a patch: one entry per changed file.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::code::hooks {

struct FileChange {
  enum class Kind { add, del, update };
  Kind kind = Kind::add;
  std::string path;
  std::optional<std::string> move_to;  // update only
};
// The workspace resolver: the absolute path inside the project folder, or an error when the
// path leaves it.
using ResolveInFolder = std::function<std::expected<std::string, std::string>(std::string_view folder,
                                                                              std::string_view path)>;
// One {"file_path", "change"} object per changed file, a moved file's target as an extra "add".
std::vector<nlohmann::ordered_json> patch_change_entries(const std::vector<FileChange>& changes,
                                                         std::string_view project_folder,
                                                         const ResolveInFolder& resolve);

}  // namespace velk::code::hooks
