#pragma once
// The user profile note: one free text about the user, "about-me.md" in the folder "profile" of
// the data folder, which the agents read with every task.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::profile {

// <data folder>/profile/about-me.md
std::filesystem::path profile_path(const std::filesystem::path& data_dir);
std::filesystem::path profile_path();

// The note as stored; "" when it is missing, unreadable or not UTF-8.
std::string read_profile(const std::filesystem::path& path);

// Stores the text trimmed and followed by one line feed, atomically, creating the folder. The
// error is the system's text.
std::expected<void, std::string> save_profile(const std::filesystem::path& path, std::string_view text);

}  // namespace velk::profile
