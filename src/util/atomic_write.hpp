#pragma once
// Replaces a file whole: readers, crashes and power cuts see the old file or the new one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::util {

// Writes `contents` to "<path>.tmp", fsyncs it, renames it over `path` and fsyncs the folder.
// On any failure the temporary file is removed and the target is left as it was. The error is a
// readable text naming the failed step and the system's reason.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view contents);

}  // namespace velk::util
