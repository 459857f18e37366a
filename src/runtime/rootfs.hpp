#pragma once
// Root file system archives for the Linux sandbox: every entry is checked before anything is
// written, then the archive is unpacked into a fresh folder. Names that leave the target folder
// (absolute, with a ".." part), hard links that point out of it and names that would be written
// through a link are refused; device nodes, FIFOs and sockets are skipped (the sandbox has its own
// /dev), extended attributes (file capabilities among them) are never written. Symbolic links are
// kept as they are: they are read inside the sandbox, where "/" is the root itself, and nothing on
// the host follows them (see exists_in_root).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::runtime::rootfs {

struct Scan {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;    // of regular files
  std::uint64_t skipped = 0;  // device nodes, FIFOs, sockets
};

// The name of an entry relative to the root ("./etc/x" and "etc/x" are the same); an error
// "archive entry leaves the target folder: <name>" for a name that is absolute or has a ".."
// part. An empty result is the root itself.
std::expected<std::string, std::string> entry_name(std::string_view name);

// Reads every entry header of a tar archive (any compression) and checks names and hard links.
std::expected<Scan, std::string> scan(const std::filesystem::path& archive);

// An owner that could not be set while unpacking (the process is no root): applied inside the
// sandbox by its root at the next start.
struct OwnerFix {
  std::string name;
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t mode = 0;  // the entry's mode (set again after chown, which clears set-id bits)
  bool is_link = false;
};

// Unpacks into `target`, which must not exist. `id_base`: the host id of the sandbox's root (the
// archive's owners become id_base + id); none keeps this process as the owner and lists the other
// owners in `fixes`.
std::expected<Scan, std::string> unpack(const std::filesystem::path& archive, const std::filesystem::path& target,
                                        std::optional<std::uint32_t> id_base, std::vector<OwnerFix>* fixes);

// The owner fixes as a POSIX sh script (every name single-quoted).
std::string fix_script(const std::vector<OwnerFix>& fixes);

// Whether `relative` exists inside `root`, following symbolic links as the sandbox would (an
// absolute target starts again at `root`); at most 40 links. Nothing outside `root` is looked at.
bool exists_in_root(const std::filesystem::path& root, std::string_view relative);

}  // namespace velk::runtime::rootfs
