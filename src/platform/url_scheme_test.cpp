/*
 * Tests the two text builders with tables of inputs and exact outputs, then runs the whole
 * registration in temporary folders. One registration test names an xdg-mime that does not exist,
 * which forces the edit of mimeapps.list; the other supplies a script that records its arguments.
 * The paths in SchemeConfig keep both away from the user's own folders.
 */
#include "platform/url_scheme.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace velk::platform {
namespace {
namespace fs = std::filesystem;

// A missing file gives an empty string, so a comparison with expected text fails instead of
// throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string exec_line(const std::string& entry) {
  // The leading line break makes the match start at a line of its own; the 6 added below is the
  // length of "\nExec=".
  auto start = entry.find("\nExec=");
  if (start == std::string::npos) return {};
  start += 6;
  return entry.substr(start, entry.find('\n', start) - start);
}

TEST(UrlScheme, DesktopEntryQuotesTheProgramPath) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Besides the C++ escapes, the expected text holds two layers of escaping, one for the quoted
  // argument and one for the entry's string value. A '$' therefore gets two backslashes in front
  // of it, and a single backslash becomes four. A percent sign is doubled so that it is not read
  // as a field code.
  const Case cases[] = {
      {"/opt/velk/velk", "\"/opt/velk/velk\" %u"},
      {"/home/a b/velk", "\"/home/a b/velk\" %u"},
      {"/x/100%/velk", "\"/x/100%%/velk\" %u"},
      {"/x/$HOME/`id`/\"q\"/velk", "\"/x/\\\\$HOME/\\\\`id\\\\`/\\\\\"q\\\\\"/velk\" %u"},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\" %u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string entry = scheme_desktop_entry(c.path);
    EXPECT_EQ(exec_line(entry), c.exec);
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/velk;\n"), std::string::npos);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  }
}

TEST(UrlScheme, SetsTheDefaultHandlerAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // The cases cover a missing section, a replaced line that keeps its position, an entry placed
  // before the next header, and a key that merely starts with the wanted one. In the fourth case
  // the blank line ends up above the new entry, because the entry is added when the next header is
  // met.
  const Case cases[] = {
      {"empty", "", "[Default Applications]\nx-scheme-handler/velk=velk.desktop;\n"},
      {"other sections kept",
       "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/velk=velk.desktop;\n"},
      {"old choice replaced in place",
       "[Default Applications]\nx-scheme-handler/velk=old.desktop;\ntext/html=firefox.desktop;\n",
       "[Default Applications]\nx-scheme-handler/velk=velk.desktop;\ntext/html=firefox.desktop;\n"},
      {"appended to the section before the next one",
       "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\na/b=c.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop;\n\nx-scheme-handler/velk=velk.desktop;\n"
       "[Added Associations]\na/b=c.desktop;\n"},
      {"similar key untouched",
       "[Default Applications]\nx-scheme-handler/velkx=other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/velkx=other.desktop;\nx-scheme-handler/velk=velk.desktop;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_default_handler(c.before, "velk", "velk.desktop"), c.after);
  }
}

TEST(UrlScheme, RegistersWithoutXdgMime) {
  std::string tmpl = (fs::temp_directory_path() / "velk-scheme-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  fs::create_directories(root / "config");
  { std::ofstream(root / "config" / "mimeapps.list") << "[Default Applications]\ntext/html=f.desktop;\n"; }
  // The third value is a path with a slash, so run_helper checks just that file and reports
  // "not_found" without searching PATH.
  SchemeConfig config{root / "data", root / "config", (root / "no-xdg-mime").string()};
  EXPECT_TRUE(register_url_scheme("/opt/velk/velk", config));
  EXPECT_EQ(read_text(root / "data" / "applications" / "velk.desktop"), scheme_desktop_entry("/opt/velk/velk"));
  EXPECT_EQ(read_text(root / "config" / "mimeapps.list"),
            "[Default Applications]\ntext/html=f.desktop;\nx-scheme-handler/velk=velk.desktop;\n");
  // A second start registers again without duplicating anything.
  EXPECT_TRUE(register_url_scheme("/opt/velk/velk", config));
  // The second run finds its own line and replaces it in place, so the text stays identical.
  EXPECT_EQ(read_text(root / "config" / "mimeapps.list"),
            "[Default Applications]\ntext/html=f.desktop;\nx-scheme-handler/velk=velk.desktop;\n");
  fs::remove_all(root);
}

TEST(UrlScheme, RegistersThroughXdgMime) {
  std::string tmpl = (fs::temp_directory_path() / "velk-scheme-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  fs::path script = root / "fake-xdg-mime";
  {
    // The inner block closes the file before it is run: the text has to be flushed, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << (root / "args").string() << "'\n";
  }
  // The script needs the execute bit, since run_helper looks for an executable file.
  fs::permissions(script, fs::perms::owner_all);
  SchemeConfig config{root / "data", root / "config", script.string()};
  EXPECT_TRUE(register_url_scheme("/opt/velk/velk", config));
  // The script ends each argument with '|', so the text shows their number, order and boundaries.
  EXPECT_EQ(read_text(root / "args"), "default|velk.desktop|x-scheme-handler/velk|");
  // The script exits with 0, so the fallback must not have touched the configuration folder.
  EXPECT_FALSE(fs::exists(root / "config" / "mimeapps.list"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace velk::platform
