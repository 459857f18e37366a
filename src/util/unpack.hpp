#pragma once
// Unpacking tar archives (any compression libarchive reads) into a fresh folder, refusing every
// entry that would land outside it: absolute names, "..", links that point out of the archive,
// and device, FIFO and socket entries.
#include <expected>
#include <filesystem>
#include <string>

namespace velk::util {

// Empties `into` (creating it), then unpacks every entry below it. On failure `into` is removed
// and the error names the refused entry or libarchive's complaint.
std::expected<void, std::string> unpack_tar(const std::filesystem::path& archive_path,
                                            const std::filesystem::path& into);

}  // namespace velk::util
