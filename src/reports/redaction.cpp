/*
 * Finds the secrets in the settings and removes them from report text, along with the user's
 * traces and e-mail addresses; two further helpers take the tail of a file or a text. secret_list
 * gathers through collect_secrets and sets the order that redact relies on, since redact replaces
 * the secrets one after another as they come.
 */
#include "reports/redaction.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "helpers/unicode.hpp"
#include "util/ascii.hpp"
#include "util/output_decode.hpp"
#include "util/redact.hpp"

namespace velk::reports {
namespace {

constexpr std::array<std::string_view, 9> kSecretMarkers = {"key",    "token", "password", "passwort", "secret",
                                                            "pass",   "pin",   "cookie",   "auth"};

// Matches anywhere in the key, so "hotkeys" and "author" count as secret too.
bool secret_key(std::string_view key) {
  const std::string lower = helpers::to_lower(key);
  return std::any_of(kSecretMarkers.begin(), kSecretMarkers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

}  // namespace

void collect_secrets(const nlohmann::json& value, bool inside_secret, std::vector<std::string>& out) {
  if (value.is_string()) {
    if (!inside_secret) return;
    const std::string_view trimmed = helpers::trim(value.get_ref<const std::string&>());
    // Shorter values are left out, because replacing each "1234" would ruin ordinary text. The
    // minimum also keeps empty strings out of the list.
    if (helpers::char_count(trimmed) >= 6) out.emplace_back(trimmed);
  } else if (value.is_array()) {
    for (const auto& element : value) collect_secrets(element, inside_secret, out);
  } else if (value.is_object()) {
    // Once a key has matched, the strings below it count as secret whatever the inner keys are
    // called.
    for (const auto& [key, member] : value.items()) collect_secrets(member, inside_secret || secret_key(key), out);
  }
}

std::vector<std::string> secret_list(const nlohmann::json& settings, const std::vector<std::string>& more) {
  std::vector<std::string> list;
  collect_secrets(settings, false, list);
  for (const auto& s : more) collect_secrets(s, true, list);
  // With "abcdef" first, "xxabcdefxx" would turn into "xx***xx" and the longer secret would no
  // longer be found.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  // Secrets go first: replacing the user's name earlier could change a secret that contains it,
  // which would then no longer match.
  for (const auto& secret : secrets) s = util::replace_all(s, secret, "***");
  return util::redact_emails(util::redact_user(s));
}

std::string last_lines(const std::filesystem::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text = util::lossy_utf8(std::string(std::istreambuf_iterator<char>(in), {}));
  const auto lines = helpers::split_lines(text);
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::string_view last_chars(std::string_view text, std::size_t count) {
  const std::size_t total = helpers::char_count(text);
  if (total <= count) return text;
  // For "aäöü" and 2, two of four characters are skipped: a is one byte and ä two, so the result
  // starts at byte 3. Continuation bytes are stepped over with their character, so none is split.
  std::size_t skip = total - count, at = 0;
  while (skip > 0 && at < text.size()) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    --skip;
  }
  return text.substr(at);
}

}  // namespace velk::reports
