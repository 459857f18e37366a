#pragma once
// A fresh folder for one test, removed with everything in it at the end.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velk::util::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-util-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Restore write access that a test may have taken away, so removal works.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velk::util::testing

#include <cstdlib>
#include <optional>

namespace velk::util::testing {

// Sets an environment variable for one scope and restores the earlier value after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velk::util::testing

#include <unistd.h>

#include <cstdio>
#include <functional>

namespace velk::util::testing {

// Runs `body` with standard error going to a temporary file and returns what was written.
inline std::string capture_stderr(const std::function<void()>& body) {
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  std::FILE* tmp = std::tmpfile();
  ::dup2(::fileno(tmp), STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(tmp);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

}  // namespace velk::util::testing

#include <fstream>
#include <iterator>

namespace velk::util::testing {

// Whole contents of a file, read as bytes ("" when it cannot be opened or read: a /proc file
// of a process that ends meanwhile fails its read, and the stream would throw).
inline std::string read_file(const std::filesystem::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Replaces a file's contents with `text`, written as bytes.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace velk::util::testing

#include <algorithm>
#include <sstream>
#include <vector>

namespace velk::util::testing {

// The session buses of the system's defaults (`dbus-daemon ... --session`) whose environment holds
// `entry` (such as "HOME=<a test's home>"): the ones started for a program on its X display.
inline std::vector<std::string> session_buses_carrying(const std::string& entry) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    auto parts = [&](const char* file) {
      std::vector<std::string> out;
      std::istringstream in(read_file(dir.path() / file));
      for (std::string part; std::getline(in, part, '\0');) out.push_back(part);
      return out;
    };
    const std::vector<std::string> args = parts("cmdline");
    if (args.empty() || !args[0].ends_with("dbus-daemon")) continue;
    if (std::find(args.begin(), args.end(), "--session") == args.end()) continue;
    const std::vector<std::string> env = parts("environ");
    if (std::find(env.begin(), env.end(), entry) != env.end()) found.push_back(dir.path().filename().string());
  }
  return found;
}

}  // namespace velk::util::testing
