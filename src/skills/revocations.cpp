/*
 * Decides which installed packages count as revoked and writes that into their records.
 * apply_revocations gathers the packages, gets the list from refresh_revocations and rewrites the
 * records whose flag changes. refresh_revocations chooses between cache file and cloud, and an
 * answer must pass parse_revoked before it may replace the cache. The cache file's modification
 * time is what tells its age.
 */
#include "skills/revocations.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "json/json.hpp"
#include "memory/files.hpp"
#include "skills/cloud.hpp"
#include "skills/store.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "helpers/words.hpp"

namespace velk::skills {
namespace fs = std::filesystem;

namespace {


bool fresh(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return false;
  auto age = std::chrono::system_clock::now() - std::chrono::file_clock::to_sys(t);
  // A time in the future gives a negative age and counts as stale, so a clock that was set back
  // does not hold on to an old list. A file 23 hours old is fresh, one of exactly 24 hours is not.
  return age >= std::chrono::seconds(0) && age < std::chrono::seconds(86'400);
}

}  // namespace

std::expected<shared::Revoked, std::string> parse_revoked(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  // Both lists must be there: an empty object or an error body never clears the list.
  if (!value->is_object() || !value->contains("digests") || !value->contains("keys"))
    return std::unexpected(std::string("not a revocation list"));
  // The typed read rejects lists with wrong entries, such as a number among the digests.
  return json::read_record<shared::Revoked>(text);
}

fs::path revocation_cache_path() { return util::data_dir() / "skill_revoked.json"; }

shared::Revoked load_cached_revocations(const fs::path& path) {
  auto text = memory::read_file(path);
  if (!text || !memory::valid_utf8(*text)) return {};
  auto list = json::read_record<shared::Revoked>(*text);
  return list ? std::move(*list) : shared::Revoked{};
}

shared::Revoked refresh_revocations() {
  fs::path cache = revocation_cache_path();
  if (fresh(cache)) return load_cached_revocations(cache);
  auto answer = skills_get(cloud_base() + "/api/skills/revoked");
  if (!answer || answer->status < 200 || answer->status > 299) return load_cached_revocations(cache);
  auto list = parse_revoked(answer->body);
  if (!list) return load_cached_revocations(cache);
  (void)memory::write_file(cache, json::write_record(*list));
  // The fetched list is used even when writing the cache failed.
  return std::move(*list);
}

bool is_revoked(const shared::Revoked& list, std::string_view digest, std::string_view author_key) {
  if (std::find(list.digests.begin(), list.digests.end(), digest) != list.digests.end()) return true;
  // Hex keys may come in either case, so they match without regard to it, while digests must match
  // exactly. A package without an author key is judged by its digest alone.
  return !author_key.empty() && std::any_of(list.keys.begin(), list.keys.end(),
                                            [&](const std::string& k) { return helpers::ascii_iequals(k, author_key); });
}

void apply_revocations() {
  std::vector<Skill> packaged;
  for (auto& s : list_skills())
    if (s.package) packaged.push_back(std::move(s));
  // Without packages there is no request to the cloud.
  if (packaged.empty()) return;
  shared::Revoked list = refresh_revocations();
  for (auto& s : packaged) {
    bool now = is_revoked(list, s.package->digest, s.package->author_key);
    // Works both ways: a package that has left the list is released. Unchanged ones cause no write
    // and no log line.
    if (now == s.package->revoked) continue;
    s.package->revoked = now;
    util::log("SKILLS", now ? "Paket " + s.name + " widerrufen \xE2\x80\x93 wird nicht mehr genutzt"
                            : "Paket " + s.name + " wieder freigegeben");
    (void)memory::write_file(skills_dir() / s.slug / std::string(kPackageFile), package_to_json(*s.package));
  }
}

}  // namespace velk::skills
