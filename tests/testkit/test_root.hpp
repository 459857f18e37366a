#pragma once
// A small root file system for sandbox tests, made from the host's own programs (a shell, the
// core tools, tar, setpriv) and the libraries they load, with the accounts root and velk
// (31337), and archives of it or of hand-made entries. Test code only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velk::testkit {

// Writes the root into `folder` (created). `os_release` becomes etc/os-release; `release` (when
// not empty) etc/velk-release. A step that runs a program (ldd over the host programs) fails the
// build, naming the step, when it fails or takes longer than `step_limit`.
std::expected<void, std::string> build_test_root(const std::filesystem::path& folder, const std::string& os_release,
                                                 const std::string& release,
                                                 std::chrono::milliseconds step_limit = std::chrono::minutes(5));

// A tar.gz of every file, folder and link below `folder` ("./" names, owners root unless the
// path is listed in `velk_owned`, which belong to 31337).
std::expected<void, std::string> pack_folder(const std::filesystem::path& folder, const std::filesystem::path& archive,
                                             const std::vector<std::string>& velk_owned = {});

// One hand-made archive entry: a file (content), a folder, a symbolic link or a hard link.
struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, char_device } kind = Kind::file;
  std::string name;
  std::string content;  // file content, or the link target
  std::uint32_t uid = 0;
};
std::expected<void, std::string> write_archive(const std::filesystem::path& archive,
                                               const std::vector<ArchiveEntry>& entries);

// The os-release text of the finished sandbox image ("Linux Mint 22.3 Xfce") and its release file.
std::string mint_os_release();
std::string current_release();

}  // namespace velk::testkit
