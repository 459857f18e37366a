/*
 * Resolves where a routing file lives and reads its text, moving the file out of the way when it
 * cannot be opened, read or validated. The caller's validator decides what counts as damage, while
 * a missing file gives none without a log line or report. FileLocation guards its override with
 * its own mutex and hands out copies of the path.
 */
#include "route_store/files.hpp"

#include "events/damage.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

namespace velk::route_store {

std::filesystem::path FileLocation::get() const {
  std::lock_guard lock(mutex_);
  return path_ ? *path_ : util::data_dir() / name_;
}

void FileLocation::set(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::optional<std::string> read_or_set_aside(const std::filesystem::path& path, std::string_view log_area,
                                             const std::function<bool(std::string_view, std::string*)>& valid,
                                             std::string_view store) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::string error = "nicht lesbar";
  bool ok = false;
  if (in) {
    text.assign(std::istreambuf_iterator<char>(in), {});
    ok = !in.bad() && valid(text, &error);
  }
  if (ok) return text;
  auto aside = path;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Appended with += so that the suffix joins the file name; "/" would add a path component.
  aside += ".damaged-" + std::to_string(secs.count());
  std::filesystem::rename(path, aside, ec);
  // When renaming fails a copy is tried, which leaves the original in place. If that fails too, ec
  // stays set and the report carries an empty path.
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(path, aside, std::filesystem::copy_options::overwrite_existing, ec);
  }
  util::logf(log_area, "{} unlesbar ({}) – {}", path.filename().string(), error,
             ec ? "keine Kopie möglich" : "aufbewahrt als " + aside.filename().string());
  events::report_damaged({std::string(store), path, ec ? std::filesystem::path() : aside, error});
  return std::nullopt;
}

}  // namespace velk::route_store
