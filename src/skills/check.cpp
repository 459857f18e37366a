/*
 * Turns the files of a fetched skill into a package record, or finds that it is no package. The
 * manifest is read and validated first, then a digest over the SKILL.md and the files is built.
 * That digest is the key for the review signature from the cloud and, with the revocation list,
 * the input of the signature check. A bad signature or a revocation is reported in the record and
 * not as an error, so the caller decides what follows.
 */
#include "skills/check.hpp"

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "memory/files.hpp"
#include "shared/skill_manifest.hpp"
#include "skills/cloud.hpp"
#include "skills/revocations.hpp"
#include "skills/store.hpp"

extern "C" {
extern const char velk_skill_review_key[];  // review_key.cpp
}

namespace velk::skills {

// The length is measured up to the terminating zero, so an empty string gives an empty view. The
// view points to static storage and stays valid.
std::string_view built_in_review_key() { return velk_skill_review_key; }

// A failed request, a body that is not a JSON object and a missing or empty signature all give
// none, so trouble with the network never stops the check itself.
std::optional<std::string> fetch_review_signature(std::string_view digest) {
  auto answer = skills_get(cloud_base() + "/api/skills/review/" + std::string(digest));
  if (!answer) return std::nullopt;
  auto value = json::parse(answer->body);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("signature");
  if (it == value->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::optional<PackageInfo>, std::string> check_package(const std::string& skill_md,
                                                                     const std::vector<PackageFile>& files,
                                                                     const CheckOptions& options) {
  // Both pointers refer into files, so that vector must stay unchanged while they are in use. The
  // first file with the name wins.
  const PackageFile* manifest_file = nullptr;
  const PackageFile* signature_file = nullptr;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& f : files) {
    if (f.path == "manifest.json" && !manifest_file) manifest_file = &f;
    if (f.path == "SIGNATURE" && !signature_file) signature_file = &f;
    entries.emplace_back(f.path, f.content);
  }
  // Success with an empty optional means "not a package"; an error is kept for a manifest that is
  // there but broken.
  if (!manifest_file) return std::optional<PackageInfo>();
  auto manifest = json::read_record<shared::SkillManifest>(manifest_file->content);
  if (!manifest) return std::unexpected("manifest.json: " + manifest.error());
  if (auto invalid = shared::validate_skill_manifest(*manifest)) return std::unexpected(*invalid);
  std::string digest = package_digest(skill_md, entries);
  std::optional<std::string> signature;
  if (signature_file) signature = memory::lossy_utf8(signature_file->content);
  std::optional<std::pair<std::string, std::string>> review;
  // The review takes part only when there is both a signature and a key to check it with.
  if (auto sig = fetch_review_signature(digest); sig && !options.review_key.empty())
    review = std::pair{options.review_key, *sig};
  shared::Revoked revoked = refresh_revocations();
  shared::SkillTrust trust = shared::skill_signature_state(*manifest, digest, signature, review, revoked);
  PackageInfo info;
  info.version = manifest->version;
  info.author = manifest->author;
  info.author_key = manifest->author_key;
  info.permissions = manifest->permissions;
  info.domains = manifest->domains;
  info.digest = digest;
  info.signed_state = trust.signature_state;
  info.reviewed = trust.reviewed;
  info.revoked = trust.revoked;
  return std::optional<PackageInfo>(std::move(info));
}

}  // namespace velk::skills
