/*
 * Turns a patch's file changes into ordered JSON entries in input order, passing each path through
 * the caller's resolver.
 */
#include "code/hooks/patch_entries.hpp"

#include <algorithm>
#include <array>

namespace velk::code::hooks {

std::vector<nlohmann::ordered_json> patch_change_entries(const std::vector<FileChange>& changes,
                                                         std::string_view project_folder,
                                                         const ResolveInFolder& resolve) {
  auto resolved = [&](const std::string& path) {
    auto r = resolve(project_folder, path);
    // A path the resolver refuses stays as written, so its entry is still reported.
    return r ? *r : path;
  };
  std::vector<nlohmann::ordered_json> out;
  for (const auto& c : changes) {
    const char* kind = c.kind == FileChange::Kind::add ? "add" : c.kind == FileChange::Kind::del ? "delete" : "update";
    out.push_back({{"file_path", resolved(c.path)}, {"change", kind}});
    // Moving c.txt to d.txt gives an "update" of c.txt, then an "add" of d.txt.
    if (c.kind == FileChange::Kind::update && c.move_to)
      out.push_back({{"file_path", resolved(*c.move_to)}, {"change", "add"}});
  }
  return out;
}

}  // namespace velk::code::hooks
