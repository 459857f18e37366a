// Files of the sandbox read by the host: plain files and what `cat` reads as nothing; whatever the
// host cannot read as the sandbox would (links, pipes, large files, other paths) left to it; and
// the project's settings read without a sandbox run where the host holds the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "code/mod/config.hpp"
#include "code/mod/host_files.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code {
namespace {

namespace fs = std::filesystem;
using Seen = HostFile::Seen;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(HostFiles, ReadsWhatCatWouldAndLeavesTheRestToTheSandbox) {
  util::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  put(home / "a/file.json", "{\"x\":1}");
  put(home / "big", std::string(100, 'b'));
  put(home / "a/not-a-folder", "x");
  fs::create_directories(home / "a/folder");
  put(dir.path() / "outside/secret", "host secret");
  fs::create_symlink(dir.path() / "outside/secret", home / "a/link");
  fs::create_directory_symlink(dir.path() / "outside", home / "linked");
  ASSERT_EQ(::mkfifo((home / "a/pipe").c_str(), 0600), 0);
  const HostFolder folder{"/home/velk", home.string()};
  const struct {
    const char* path;
    Seen seen;
    std::string bytes;
    std::uint64_t cap = 50;
    bool keep_head = false;
  } cases[] = {
      {"/home/velk/a/file.json", Seen::file, "{\"x\":1}"},
      {"/home/velk/a/none.json", Seen::missing, ""},
      {"/home/velk/none/none.json", Seen::missing, ""},
      {"/home/velk/a/not-a-folder/x.json", Seen::missing, ""},
      {"/home/velk/a/folder", Seen::missing, ""},
      {"/home/velk/a/link", Seen::unsure, ""},
      {"/home/velk/linked/secret", Seen::unsure, ""},
      {"/home/velk/a/pipe", Seen::unsure, ""},
      {"/home/velk/big", Seen::unsure, ""},
      {"/home/velk/big", Seen::file, std::string(50, 'b'), 50, true},
      {"/home/velk/big", Seen::file, std::string(100, 'b'), 100},
      {"/home/velk/a/../big", Seen::unsure, ""},
      {"/home/velk//big", Seen::unsure, ""},
      {"/home/velkother/big", Seen::unsure, ""},
      {"/etc/passwd", Seen::unsure, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HostFile f = read_on_host(folder, c.path, c.cap, c.keep_head);
    EXPECT_EQ(f.seen, c.seen);
    EXPECT_EQ(f.bytes, c.bytes);
  }
  // A home that is itself a link is not read either.
  fs::create_directory_symlink(home, dir.path() / "home-link");
  EXPECT_EQ(read_on_host({"/home/velk", (dir.path() / "home-link").string()}, "/home/velk/big", 500).seen, Seen::unsure);
}

// A sandbox whose home the host holds in a folder; every script it is asked to run is counted.
class HostHeld final : public Sandbox {
 public:
  explicit HostHeld(fs::path home) : home_(std::move(home)) {}
  int scripts = 0;
  ShellOutput run(std::string_view, std::uint32_t, const ScriptEnv&) override {
    ++scripts;
    return {};
  }
  std::expected<void, std::string> write_file(std::string_view, std::string_view) override { return {}; }
  std::expected<std::string, FileReadError> read_file(std::string_view, std::uint64_t) override { return ""; }
  std::optional<HostFolder> host_folder() override { return HostFolder{"/home/velk", home_.string()}; }

 private:
  fs::path home_;
};

TEST(HostFiles, AProjectsSettingsAreReadWithoutASandboxRun) {
  util::testing::TempDir dir;
  const fs::path project = dir.path() / "code/p";
  put(project / ".claude/settings.json", R"j({"permissions":{"allow":["Bash(ls)"]}})j");
  put(project / ".velk/settings.local.json", R"({"disabledMcpjsonServers":["off"]})");
  put(project / ".velk/verify.json", R"({"recipes":[{"name":"tests","run":"npm test"}]})");
  HostHeld sandbox(dir.path());
  bool ran = false;
  ProjectConfig config = load_project_config(sandbox, "/home/velk/code/p", &ran);
  EXPECT_TRUE(ran);
  EXPECT_EQ(sandbox.scripts, 0);
  EXPECT_EQ(config.allow, std::vector<std::string>{"bash=ls"});
  EXPECT_EQ(config.disabled_mcp, std::vector<std::string>{"off"});
  ASSERT_EQ(config.recipes.size(), 1u);
  EXPECT_EQ(config.recipes[0].name, "tests");
  // The same as the reading script's output gives.
  std::string script_output;
  for (const char* f : {".claude/settings.json", ".claude/settings.local.json", ".velk/settings.json",
                        ".velk/settings.local.json"}) {
    std::ifstream in(project / f);
    script_output += std::string(std::istreambuf_iterator<char>(in), {}) + "\n@@VELK@@\n";
  }
  script_output += "@@VERIFY@@\n" + std::string(R"({"recipes":[{"name":"tests","run":"npm test"}]})");
  EXPECT_EQ(config, parse_project_config(script_output));

  // A settings file that is a link is the sandbox's to read.
  fs::create_symlink("/etc/hostname", project / ".velk/settings.json");
  (void)load_project_config(sandbox, "/home/velk/code/p");
  EXPECT_EQ(sandbox.scripts, 1);
}

}  // namespace
}  // namespace velk::code
