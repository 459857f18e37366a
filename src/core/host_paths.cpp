/*
 * Judges a folder the user wants as workspace, puts a README into the workspace in force, and
 * writes the path list for the uninstaller. The folder check goes from text rules to the file
 * system: it creates the folder and tries a write only after all refusals by name are done. Two
 * path comparisons exist: compare_form ignores ASCII letter case and serves the refusals, while
 * same_path keeps case and serves the list of vaults. Failures come back as text for the user,
 * except for the uninstaller's list, whose failure is only logged.
 */
#include "core/host_paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "i18n/i18n.hpp"
#include "util/atomic_write.hpp"
#include "util/error_text.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/workspace.hpp"

namespace velk::core {
namespace fs = std::filesystem;
namespace {

// The user's text for `key`; the catalogue's when it has one, else the English wording.
std::string user_text(std::string_view key, std::string_view english, std::initializer_list<std::string_view> values) {
  auto templ = i18n::text(key);
  return util::error_text(key, i18n::fill(templ ? *templ : english, values));
}

std::string protected_text(const std::string& folder) {
  return user_text("workspace_protected",
                   "{0} cannot be the workspace itself – choose a folder of its own inside it.", {folder});
}

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Text without trailing separators, lower case: the form in which folders are compared.
std::string compare_form(std::string text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  // Only ASCII letters are lowered, so the bytes of other UTF-8 characters stay as they are:
  // "/Home/Ä/" becomes "/home/Ä".
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::string current;
  for (char c : path) {
    // Empty parts are dropped, so "/a//b/" and "\a\b" both give a, b.
    if (c == '/' || c == '\\') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The user's own entry for `key` in user-dirs.dirs wins over `fallback` below the home. A file
// that cannot be opened is not an error here; it just leaves the text empty. Without a home there
// is nothing to resolve against, and the result is empty.
std::optional<fs::path> user_folder(const platform::EnvLookup& env, std::string_view key, std::string_view fallback) {
  fs::path home = platform::profile_dir(env);
  if (home.empty()) return std::nullopt;
  std::ifstream in(platform::config_home(env) / "user-dirs.dirs");
  std::stringstream text;
  text << in.rdbuf();
  if (auto dir = platform::parse_user_dir(text.str(), key, home)) return *dir;
  return home / fallback;
}

// Appends `utf8` as UTF-16, low byte first. Input that is not valid UTF-8 does not fail; it turns
// into U+FFFD.
void append_utf16le(std::string& out, std::string_view utf8) {
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>((unit >> 8) & 0xff));
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // Stays U+FFFD for a byte that cannot start a character, such as a lone 0x80.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 0x6 || (b >> 4) == 0xE || (b >> 3) == 0x1E) {
      len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
      std::uint32_t value = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      bool ok = i + len <= utf8.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        auto c = static_cast<unsigned char>(utf8[i + k]);
        if ((c >> 6) != 0x2) ok = false;
        value = (value << 6) | (c & 0x3F);
      }
      // Smallest value each length may encode. C0 80 has length 2 and value 0, below 0x80, so it
      // is refused and gives two U+FFFD, one per byte.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && value >= kMin[len] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
        cp = value;
      } else {
        len = 1;  // invalid: one replacement character per bad byte
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // A surrogate pair: U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits
      // DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::expected<fs::path, std::string> check_workspace_folder(std::string_view text,
                                                            const platform::EnvLookup& env) {
  // Blanks go before the quotes, so blanks inside the quotes remain part of the name.
  std::string folder = trim(text);
  while (!folder.empty() && folder.front() == '"') folder.erase(folder.begin());
  while (!folder.empty() && folder.back() == '"') folder.pop_back();
  fs::path path(folder);
  if (!path.is_absolute()) {
    return std::unexpected(user_text("workspace_not_absolute",
                                     "Please enter a full folder path (e.g. /home/user/Projects/VELK).", {}));
  }
  // Catches other spellings of the root too: the relative parts of "/." and "/home/.." both
  // normalise to ".".
  if (!path.has_relative_path() || path.relative_path().lexically_normal() == "." ||
      compare_form(folder).empty()) {
    return std::unexpected(protected_text(folder));
  }
  std::string form = compare_form(folder);
  // These folders are refused only themselves; a folder inside them, such as one in Documents, is
  // not refused by this list.
  std::vector<fs::path> exact;
  if (fs::path home = platform::profile_dir(env); !home.empty()) exact.push_back(home);
  exact.push_back(platform::documents_dir(env));
  for (auto [key, fallback] : {std::pair{"XDG_DESKTOP_DIR", "Desktop"}, {"XDG_DOWNLOAD_DIR", "Downloads"},
                               {"XDG_PICTURES_DIR", "Pictures"}, {"XDG_MUSIC_DIR", "Music"},
                               {"XDG_VIDEOS_DIR", "Videos"}, {"XDG_PUBLICSHARE_DIR", "Public"}}) {
    if (auto dir = user_folder(env, key, fallback)) exact.push_back(*dir);
  }
  for (const auto& known : exact) {
    if (!known.empty() && compare_form(known.string()) == form) return std::unexpected(protected_text(folder));
  }
  std::vector<std::string> containers = {util::data_dir().string()};
  for (auto name : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"}) {
    if (auto value = env(name)) containers.push_back(*value);
  }
  for (const auto& container : containers) {
    std::string c = compare_form(container);
    if (c.empty()) continue;
    // The separator keeps siblings apart: with container "/opt/data", "/opt/data/x" is refused and
    // "/opt/database" is not.
    if (form == c || form.starts_with(c + "/") || form.starts_with(c + "\\")) {
      return std::unexpected(protected_text(folder));
    }
  }
  std::error_code ec;
  // Reached only after every refusal by name, so a refused folder is never created. A folder that
  // already exists is no error.
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path)) {
    std::string reason = ec ? ec.message() : std::string("not a folder");
    return std::unexpected(user_text("workspace_create_failed", "The workspace could not be created: {0}",
                                     {folder + " (" + reason + ")"}));
  }
  // Only a real write shows that the folder can be used. The stream's block ends before the probe
  // is removed, so the file is closed by then.
  fs::path probe = path / ".velk-write-test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "ok";
    out.flush();
    if (!out) {
      // Saved at once, because building the message may overwrite errno.
      int err = errno;
      return std::unexpected(
          user_text("workspace_not_writable", "VELK cannot write to {0}: {1}", {folder, std::strerror(err)}));
    }
  }
  fs::remove(probe, ec);
  return path;
}

std::expected<WorkspaceInfo, std::string> init_workspace_folder() {
  const fs::path folder = util::default_workspace_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(user_text("workspace_create_failed", "The workspace could not be created: {0}",
                                     {folder.string()}));
  }
  WorkspaceInfo info;
  info.path = folder.string();
  for (auto name : kReadmeNames) {
    // The error code form does not throw; an entry that cannot be examined counts as not found.
    if (fs::is_regular_file(folder / name, ec)) {
      info.readme = name;
      break;
    }
  }
  if (info.readme.empty()) {
    auto name = i18n::text("readme_name");
    auto text = i18n::text("readme_text");
    info.readme = name ? std::string(*name) : std::string(kReadmeNames[0]);
    // The README names the sandbox the user's machine really runs.
    std::string body = util::error_text("readme_text", text ? *text : std::string_view());
    if (auto written = util::write_atomic(folder / info.readme, body); !written) {
      return std::unexpected(user_text("readme_write_failed", "{0} could not be written: {1}",
                                       {info.readme, written.error()}));
    }
    info.created = true;
  }
  // Counts direct entries only, a subfolder as one. An error ends the loop and leaves the count
  // reached so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(std::begin(kReadmeNames), std::end(kReadmeNames), name) == std::end(kReadmeNames)) ++info.files;
  }
  return info;
}

std::string format_uninstall_paths(const fs::path& memory_root, const fs::path& workspace,
                                   const std::vector<fs::path>& project_vaults) {
  // Filtered before counting, so count matches the numbered lines. With memory "/m" and vaults
  // "/m/" and "/p" the file gets count=1 and vault1=/p.
  std::vector<std::string> extra;
  for (const auto& vault : project_vaults) {
    if (!same_path(vault.string(), memory_root.string())) extra.push_back(vault.string());
  }
  std::string text = "; Von VELK geschrieben - Pfade fuer den Deinstaller\r\n[paths]\r\nmemory=" +
                     memory_root.string() + "\r\nworkspace=" + workspace.string() +
                     "\r\n[projects]\r\ncount=" + std::to_string(extra.size()) + "\r\n";
  for (std::size_t i = 0; i < extra.size(); ++i) {
    text += "vault" + std::to_string(i + 1) + "=" + extra[i] + "\r\n";
  }
  std::string out = "\xFF\xFE";
  append_utf16le(out, text);
  return out;
}

// Returns nothing, so the caller goes on after a failed write.
void write_uninstall_paths(const fs::path& data_dir, const fs::path& memory_root,
                           const std::vector<fs::path>& project_vaults) {
  std::string bytes = format_uninstall_paths(memory_root, util::default_workspace_path(), project_vaults);
  // Settings applications may overlap; the file's temporary name is shared, so one write at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto written = util::write_atomic(data_dir / "uninstall-paths.ini", bytes); !written) {
    util::log("", "uninstall-paths.ini konnte nicht geschrieben werden: " + written.error());
  }
}

}  // namespace velk::core
