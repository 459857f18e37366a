/*
 * Runs patch_change_entries over an add, a delete, a move and a path outside the folder, and
 * compares the serialized entries as text.
 */
#include "code/hooks/patch_entries.hpp"

#include <gtest/gtest.h>

namespace velk::code::hooks {
namespace {

using nlohmann::json;

using Strings = std::vector<std::string>;

TEST(PatchChangeEntries, OneInputPerFile) {
  using code::hooks::FileChange;
  // This stub stands in for the workspace resolver: it refuses paths starting with ".." and puts
  // the folder before the others.
  code::hooks::ResolveInFolder resolve = [](std::string_view folder,
                                            std::string_view path) -> std::expected<std::string, std::string> {
    if (path.starts_with("..")) return std::unexpected(std::string("Only paths inside the folder."));
    return std::string(folder) + "/" + std::string(path);
  };
  std::vector<FileChange> changes = {
      {FileChange::Kind::add, "a.txt", std::nullopt},
      {FileChange::Kind::del, "b.txt", std::nullopt},
      {FileChange::Kind::update, "c.txt", "d.txt"},
      {FileChange::Kind::update, "../out.txt", std::nullopt},
  };
  auto entries = code::hooks::patch_change_entries(changes, "/p", resolve);
  std::vector<std::string> dumped;
  for (const auto& e : entries) dumped.push_back(e.dump());
  // Four changes give five entries because of the move. Comparing text also pins the key order,
  // which ordered_json keeps as inserted.
  EXPECT_EQ(dumped, (Strings{R"({"file_path":"/p/a.txt","change":"add"})", R"({"file_path":"/p/b.txt","change":"delete"})",
                             R"({"file_path":"/p/c.txt","change":"update"})", R"({"file_path":"/p/d.txt","change":"add"})",
                             R"({"file_path":"../out.txt","change":"update"})"}));
}

}  // namespace
}  // namespace velk::code::hooks
