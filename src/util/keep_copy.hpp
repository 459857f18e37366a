#pragma once
// Keeps the bytes of a file that did not read before anything can write over it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::util {

// Writes `bytes` to `base`, or to the first free one of "<base>.1", "<base>.2", ...: an earlier
// copy is never replaced. A copy in that row that already holds exactly these bytes is the copy
// (nothing is written), so a file that stays damaged is kept once, however often it is read.
// Missing folders of `base` are made. Answers the copy's path, or the failure's text; `made`, when
// given, says whether this call wrote it.
std::expected<std::filesystem::path, std::string> keep_copy(const std::filesystem::path& base, std::string_view bytes,
                                                            bool* made = nullptr);

// The whole file, or none when it is missing, not a regular file or cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace velk::util
