#pragma once
// Replaces a file whole: readers, crashes and power cuts see the old file or the new one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::util {

// Writes `contents` to "<path>.tmp" (the suffix is appended, never replacing an extension),
// fsyncs it, renames it over `path` and fsyncs the folder. On any failure before the rename the
// temporary file is removed and the target is left as it was. The error is a readable text naming
// the failed step and the system's reason ("rename a.json.tmp -> a.json: Is a directory"). The
// parent folder must exist; nothing is created but the file. A new file is readable by the user
// only; a replaced file keeps the permission bits of the file it replaces.
// Two writes of one target at the same time share the temporary name: callers serialise them.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view contents);

// The same operation under the name the text-writing callers use.
std::expected<void, std::string> write_atomic_text(const std::filesystem::path& path,
                                                   std::string_view contents);

}  // namespace velk::util
