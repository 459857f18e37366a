/*
 * Takes the bytes of a file and hands them to a replaceable staging function, or, if none is set,
 * writes them into a new folder under the data directory. The function is shared by the whole
 * process and guarded by a mutex.
 */
#include "sandbox/staging.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "sandbox/files.hpp"
#include "util/atomic_write.hpp"
#include "util/paths.hpp"

namespace velk::sandbox {
namespace {
std::mutex g_mutex;
StageFn& seam() {
  static StageFn fn;
  return fn;
}
std::atomic<std::uint64_t> g_counter{0};

std::expected<StagedFile, std::string> stage_pending(std::string_view bytes, std::string_view name) {
  namespace fs = std::filesystem;
  // Only the last path component is kept: "../../x.sh" becomes "x.sh".
  std::string file = clean_file_name(fs::path(std::string(name)).filename().string());
  if (file.empty()) file = "file";
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The counter keeps two files staged in the same millisecond in separate folders.
  const fs::path folder = util::data_dir() / "exports" / "pending" / fmt::format("{}-{}", stamp, g_counter++);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  if (auto w = util::write_atomic(folder / file, bytes); !w) return std::unexpected(w.error());
  return StagedFile{std::string(name), folder / file};
}
}  // namespace

void set_stage_seam(StageFn fn) {
  std::lock_guard lock(g_mutex);
  seam() = std::move(fn);
}

std::expected<StagedFile, std::string> stage_files(std::string_view bytes, std::string_view name) {
  StageFn fn;
  {
    std::lock_guard lock(g_mutex);
    // Copied under the lock and called after it, so a slow staging function does not hold up
    // set_stage_seam.
    fn = seam();
  }
  return fn ? fn(bytes, name) : stage_pending(bytes, name);
}

std::string strip_workspace_prefix(std::string_view path) {
  for (std::string_view prefix : {"/home/velk/workspace/", "~/"}) {
    if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  }
  return std::string(path);
}

}  // namespace velk::sandbox
