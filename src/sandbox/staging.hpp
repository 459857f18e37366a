#pragma once
// Where a file that the user takes out of the sandbox waits for the export guard: a pending export
// in the data folder. The export guard replaces the seam with its own staging once it exists.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velk::sandbox {

struct StagedFile {
  std::string name;             // as the user sees it
  std::filesystem::path path;   // where the bytes wait
};

using StageFn = std::function<std::expected<StagedFile, std::string>(std::string_view bytes, std::string_view name)>;
void set_stage_seam(StageFn fn);
// Stages through the seam; by default into <data>/exports/pending/<id>/<file name>.
std::expected<StagedFile, std::string> stage_files(std::string_view bytes, std::string_view name);

// "/home/velk/workspace/x" and "~/x" → "x"; other paths unchanged.
std::string strip_workspace_prefix(std::string_view path);

}  // namespace velk::sandbox
