#pragma once
// Reading a routing file that may be damaged: a file that cannot be read or parsed is moved aside
// (renamed with a ".damaged-<seconds>" suffix), logged once and told in the window (`store` names
// what it held for the window's words, events/damage.hpp), so that the next save starts a new
// file instead of overwriting what the user may still want.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velk::route_store {

// Where one routing file lives: data folder / name, unless a test pointed it elsewhere.
class FileLocation {
 public:
  explicit FileLocation(const char* name) : name_(name) {}
  std::filesystem::path get() const;
  void set(std::optional<std::filesystem::path> path);

 private:
  const char* name_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

// The file's text when it exists and `valid` accepts it; none for a missing file or one that was
// set aside.
std::optional<std::string> read_or_set_aside(const std::filesystem::path& path, std::string_view log_area,
                                             const std::function<bool(std::string_view, std::string*)>& valid,
                                             std::string_view store = "file");

}  // namespace velk::route_store
