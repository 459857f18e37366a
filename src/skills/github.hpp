#pragma once
// Fetching a skill from an https address: a GitHub folder through the contents API (each file from
// the raw address the API gives), a GitHub file, or any other https file as the SKILL.md itself.
// Everything stays in memory.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::skills {

struct PackageFile {
  std::string path;     // relative to the folder of the address, "/" between parts
  std::string content;  // bytes
};

struct FetchedSkill {
  std::string skill_md;
  std::vector<PackageFile> files;
};

// A file the program writes itself at the top of a skill's folder (in any letter case): the
// SKILL.md, the package record and the sandbox copy's marker. A fetched folder never brings one.
bool reserved_skill_file(std::string_view relative);

inline constexpr std::size_t kMaxDownload = 2'097'152;
inline constexpr std::size_t kMaxSkillFiles = 60;

// GET with the skills' User-Agent; errors: the client's text, "<url> – HTTP <status text>",
// "<url> is larger than 2 MB" (the body is cut off while it streams).
std::expected<std::string, std::string> download_file(const std::string& url);
std::expected<FetchedSkill, std::string> fetch_from_github(std::string_view address);

}  // namespace velk::skills
