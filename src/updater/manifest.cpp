/*
 * Turns the text of a release manifest into a `Release` for one platform, or into a reason why it
 * cannot be used. The parser reads the version, notes and date from the top level, then picks the
 * object that holds the package's address, signature and size, and reads those with the same
 * helpers. The first problem ends the parsing, so a caller never gets a half-filled release.
 */
#include "updater/manifest.hpp"

#include <sys/utsname.h>

#include "json/json.hpp"
#include "util/semver.hpp"
#include "util/time_text.hpp"

namespace velk::updater {
namespace {

// Treats a JSON null like an absent key. The pointer leads into `object` and is valid only as long
// as that lives.
const json::Json* member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An absent optional member gives "", but a member of the wrong type is an error even when it is
// optional: `"notes":5` refuses the whole manifest.
std::expected<std::string, std::string> text_member(const json::Json& object, const char* key, bool required) {
  const json::Json* value = member(object, key);
  if (value == nullptr) {
    if (required) return std::unexpected(std::string("missing field `") + key + "`");
    return std::string();
  }
  if (!value->is_string()) return std::unexpected(std::string("`") + key + "` is not a text");
  return value->get<std::string>();
}

}  // namespace

std::string platform_key() {
  utsname name{};
  std::string machine = ::uname(&name) == 0 ? name.machine : "unknown";
  // Both names mean the same processor; one spelling keeps the key equal to the "linux-aarch64"
  // entry.
  if (machine == "arm64") machine = "aarch64";
  return "linux-" + machine;
}

std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view platform) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("the manifest is no JSON: " + parsed.error());
  const json::Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(std::string("the manifest is no JSON object"));

  Release r;
  auto version = text_member(root, "version", true);
  if (!version) return std::unexpected(version.error());
  if (!util::parse_semver(*version)) return std::unexpected("`version` is no semantic version: " + *version);
  r.version = *version;
  auto notes = text_member(root, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  r.notes = *notes;
  auto date = text_member(root, "pub_date", false);
  if (!date) return std::unexpected(date.error());
  // An unreadable date is no error and leaves `date` empty. "2025-03-01T09:00:00+01:00" becomes
  // "2025-03-01T08:00:00+00:00".
  if (auto at = util::parse_rfc3339(*date)) r.date = util::utc_rfc3339(*at);

  // Without `platforms` the root itself is the entry. Once `platforms` is present, a missing
  // platform is an error, and a `url` at the top is not used in its place.
  const json::Json* entry = &root;
  if (const json::Json* platforms = member(root, "platforms")) {
    if (!platforms->is_object()) return std::unexpected(std::string("`platforms` is no object"));
    entry = member(*platforms, std::string(platform).c_str());
    if (entry == nullptr) return std::unexpected("the manifest has no entry for " + std::string(platform));
    if (!entry->is_object()) return std::unexpected("the entry for " + std::string(platform) + " is no object");
  }
  auto url = text_member(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_member(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  // `text_member` accepts a present but empty text, so that case needs its own check.
  if (url->empty() || signature->empty()) return std::unexpected(std::string("empty `url` or `signature`"));
  r.url = *url;
  r.signature = *signature;
  if (const json::Json* size = member(*entry, "size")) {
    if (!size->is_number_unsigned()) return std::unexpected(std::string("`size` is no unsigned number"));
    r.size = size->get<std::uint64_t>();
  }
  return r;
}

}  // namespace velk::updater
