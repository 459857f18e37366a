/*
 * Lists the direct subfolders of a folder in no particular order, so callers that need an order
 * sort the result; a folder that cannot be opened gives an empty list.
 */
#include "maintenance/backup_dirs.hpp"

#include <algorithm>

#include "helpers/unicode.hpp"

namespace velk::maintenance {

std::vector<std::filesystem::path> backup_dirs(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is left out.
    auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (status.type() == std::filesystem::file_type::directory) out.push_back(it->path());
  }
  return out;
}

}  // namespace velk::maintenance
