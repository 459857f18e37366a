#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velk::platform {
namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

fs::path profile_dir(const EnvLookup& env) {
  if (auto home = env("HOME")) return fs::path(*home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    return fs::path(pw->pw_dir);
  }
  return {};
}

namespace {
fs::path xdg_base(const EnvLookup& env, std::string_view variable, const fs::path& fallback) {
  // Relative values are invalid in the base directory rules and are ignored.
  if (auto value = env(variable); value && value->front() == '/') return fs::path(*value);
  return profile_dir(env) / fallback;
}
}  // namespace

fs::path config_home(const EnvLookup& env) { return xdg_base(env, "XDG_CONFIG_HOME", ".config"); }

fs::path data_home(const EnvLookup& env) { return xdg_base(env, "XDG_DATA_HOME", fs::path(".local") / "share"); }

std::optional<fs::path> parse_user_dir(std::string_view file_text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  std::istringstream lines{std::string(file_text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest = std::string_view(line).substr(start);
    if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
    rest.remove_prefix(key.size() + 1);
    // Value: a double-quoted text; inside it a backslash escapes the next character.
    if (rest.empty() || rest.front() != '"') continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        value.push_back(rest[++i]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value.push_back(c);
      }
    }
    if (!closed) continue;
    if (value == "$HOME") {
      found = home;
    } else if (value.starts_with("$HOME/")) {
      found = home / value.substr(6);
    } else if (value.starts_with("/")) {
      found = fs::path(value);
    } else {
      continue;
    }
  }
  return found;  // the last valid line wins, as in the desktop's own reader
}

fs::path documents_dir(const EnvLookup& env) {
  fs::path home = profile_dir(env);
  std::ifstream in(config_home(env) / "user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto dir = parse_user_dir(text.str(), "XDG_DOCUMENTS_DIR", home)) {
      if (dir->lexically_normal() != home.lexically_normal() &&
          dir->lexically_normal() != (home / "").lexically_normal()) {
        return *dir;
      }
    }
  }
  return home / "Documents";
}

}  // namespace velk::platform
