#pragma once
// Test support: a temporary home (so the data folder and the skills folder are fresh) and small
// writers for skill folders.
#include <filesystem>
#include <string>

#include "memory/files.hpp"
#include "skills/store.hpp"
#include "util/test_tempdir.hpp"

namespace velk::skills::testing {

struct TestHome {
  util::testing::TempDir dir;
  util::testing::ScopedEnv home{"HOME", dir.path().string()};
  util::testing::ScopedEnv cloud{"VELK_CLOUD_URL", "http://127.0.0.1:9"};

  // Writes a skill folder by hand; `front` is the front matter's inner lines.
  std::filesystem::path skill(const std::string& slug, const std::string& front, const std::string& body = "Do it.") {
    std::filesystem::path folder = skills_dir() / slug;
    std::filesystem::create_directories(folder);
    (void)memory::write_file(folder / "SKILL.md", "---\n" + front + "---\n\n" + body + "\n");
    return folder;
  }
  // Sets a file's modification time to `seconds` since the epoch.
  static void touch(const std::filesystem::path& file, std::int64_t seconds) {
    std::filesystem::last_write_time(
        file, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(seconds))));
  }
};

}  // namespace velk::skills::testing
