#pragma once
// Cleaning what crash and problem reports carry off the machine: the secrets of the settings, the
// user's name and home path, key shapes, labelled values, long token-like runs and e-mail addresses.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::reports {

// Appends every string (trimmed, at least 6 characters) that sits, at any depth, under a member
// whose lower-cased key contains "key", "token", "password", "passwort", "secret", "pass", "pin",
// "cookie" or "auth". `inside_secret` says the value itself already sits under such a key.
void collect_secrets(const nlohmann::json& value, bool inside_secret, std::vector<std::string>& out);

// The secrets of a settings value and `more` (secrets kept elsewhere, taken when they have at least
// 6 characters after trimming), longest first (equal lengths keep their order), each repeat of the
// text right before it dropped, so a secret holding a shorter one is replaced whole.
std::vector<std::string> secret_list(const nlohmann::json& settings, const std::vector<std::string>& more = {});

// Each secret replaced by "***" in list order, then util::redact_user, then every e-mail address
// replaced by "<email>".
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// The last `count` lines of a text file ("\n" or "\r\n" ends a line) joined with "\n"; invalid
// UTF-8 becomes U+FFFD; "" when the file cannot be read.
std::string last_lines(const std::filesystem::path& file, std::size_t count);

// The last `count` characters (code points) of a text.
std::string_view last_chars(std::string_view text, std::size_t count);

}  // namespace velk::reports
