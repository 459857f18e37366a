#pragma once
// The user profile in the chat agent's prompt and the remember_user tool. The note itself
// ("profile/about-me.md" in the data folder) is read and saved by the settings' profile store.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::memory {

// The profile section of the prompt; always begins with two line feeds.
std::string profile_prompt(i18n::Lang lang, const std::filesystem::path& profile_file);
std::string profile_prompt(i18n::Lang lang);

// The tool's answer: "Noted about the user: <fact>" / "Already known: <fact>" on success, the
// refusal or the system's error text on failure. The dispatcher refuses the tool itself while the
// task's web flag is set (remember_user_refusal_web).
std::expected<std::string, std::string> remember_user(std::string_view text, const std::filesystem::path& profile_file);
std::expected<std::string, std::string> remember_user(std::string_view text);

inline constexpr std::string_view kRememberUserWebRefusal =
    "Not recorded: this task read web pages or outside text. Ask the user to confirm the fact in the chat first.";
// The dispatcher refuses the tool in a task of a private project: the profile goes into the
// prompts of every project, on whatever model they use.
inline constexpr std::string_view kRememberUserPrivateRefusal =
    "Not recorded: this task belongs to a private project, and what is noted about the user goes to the models of "
    "every project. The user can add it to the profile in the settings.";

}  // namespace velk::memory
