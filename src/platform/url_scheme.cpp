/*
 * Registers the program as handler of its URL scheme in two steps: it writes a desktop entry, then
 * makes that entry the default. The second step tries xdg-mime first and edits mimeapps.list
 * itself when that does not succeed. The entry has to be written first, because the default refers
 * to it by file name. The two text builders touch no files; register_url_scheme does the reading
 * and writing.
 */
#include "platform/url_scheme.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/desktop_entry.hpp"
#include "platform/spawn.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"

namespace velk::platform {
namespace fs = std::filesystem;

namespace {
constexpr const char* kDesktopFile = "velk.desktop";
// Used for the entry's MimeType as well as the default's key; the two have to agree for links to
// reach the program.
constexpr const char* kScheme = "velk";

// A file that cannot be opened reads as empty text, from which set_default_handler builds a list
// with just its own section.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

std::string scheme_desktop_entry(const fs::path& program) {
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=VELK\n";
  entry += "Comment=URL:VELK\n";
  // exec_argument quotes and escapes the path, so /x/100%/velk becomes "/x/100%%/velk". The %u
  // stays outside the quotes because the desktop replaces it with the link.
  entry += "Exec=" + exec_argument(program.string()) + " %u\n";
  entry += "Terminal=false\n";
  entry += "NoDisplay=true\n";
  entry += std::string("MimeType=x-scheme-handler/") + kScheme + ";\n";
  return entry;
}

std::string set_default_handler(std::string_view mimeapps_text, std::string_view scheme,
                                std::string_view desktop_file) {
  const std::string key = "x-scheme-handler/" + std::string(scheme);
  const std::string wanted = key + "=" + std::string(desktop_file) + ";";
  std::vector<std::string> lines;
  std::istringstream in{std::string(mimeapps_text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  bool in_defaults = false;
  bool section_seen = false;
  bool written = false;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    bool header = !line.empty() && line.front() == '[';
    if (header) {
      // The section ends here without an entry for the scheme, so it is added just before the next
      // header, after any blank lines.
      if (in_defaults && !written) {
        out.push_back(wanted);
        written = true;
      }
      in_defaults = line == "[Default Applications]";
      section_seen = section_seen || in_defaults;
      out.push_back(line);
      continue;
    }
    if (in_defaults) {
      std::size_t eq = line.find('=');
      // Blanks before '=' are dropped and the whole key is compared: "x-scheme-handler/velk =a"
      // matches, "x-scheme-handler/velkx=a" does not.
      std::string name = eq == std::string::npos ? std::string() : line.substr(0, eq);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (name == key) {
        // The first match is replaced where it stands; later duplicates are dropped.
        if (!written) {
          out.push_back(wanted);
          written = true;
        }
        continue;  // the old choice for this scheme is replaced
      }
    }
    out.push_back(line);
  }
  if (in_defaults && !written) {
    // Keep trailing blank lines after our entry.
    std::size_t at = out.size();
    while (at > 0 && out[at - 1].empty()) --at;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), wanted);
    written = true;
  }
  if (!section_seen) {
    // A blank line separates the new section from existing text, unless the text is empty or
    // already ends in one.
    if (!out.empty() && !out.back().empty()) out.push_back("");
    out.push_back("[Default Applications]");
    out.push_back(wanted);
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

bool register_url_scheme(const fs::path& program, const SchemeConfig& config) {
  fs::path data = config.data_home.empty() ? data_home() : config.data_home;
  fs::path conf = config.config_home.empty() ? config_home() : config.config_home;
  fs::path apps = data / "applications";
  std::error_code ec;
  fs::create_directories(apps, ec);
  auto written = util::write_atomic(apps / kDesktopFile, scheme_desktop_entry(program));
  if (!written) {
    util::log("LINKS", "Eintrag des URL-Schemas nicht geschrieben: " + written.error());
    return false;
  }
  const std::string mime = std::string("x-scheme-handler/") + kScheme;
  // A missing program, a timeout and a nonzero exit code all lead to the fallback below.
  auto ran = run_helper({config.xdg_mime, "default", kDesktopFile, mime}, config.helper_limit);
  if (ran && *ran == 0) return true;
  // No usable xdg-mime: set the default in the user's mimeapps.list ourselves.
  fs::create_directories(conf, ec);
  fs::path list = conf / "mimeapps.list";
  auto edited = util::write_atomic(list, set_default_handler(read_text(list), kScheme, kDesktopFile));
  if (!edited) {
    util::log("LINKS", "URL-Schema nicht als Standard gesetzt: " + edited.error());
    return false;
  }
  return true;
}

}  // namespace velk::platform
