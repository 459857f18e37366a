#pragma once
// The checks of a skill package: its manifest ("manifest.json") and the trust of its content
// digest (the author's signature, the maker's review signature, the revocation list). Pure
// functions; the skills module fetches what they need.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::shared {

struct SkillManifest {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string author_key;
  std::vector<std::string> permissions;
  std::vector<std::string> domains;
};

template <class V>
void fields(V& v, SkillManifest& m) {
  v("name", m.name);
  v("version", m.version);
  v("description", m.description);
  v("author", m.author);
  v("author_key", m.author_key);
  v("permissions", m.permissions);
  v("domains", m.domains);
}

// The revocation list the maker publishes.
struct Revoked {
  std::vector<std::string> digests;
  std::vector<std::string> keys;
};

template <class V>
void fields(V& v, Revoked& r) {
  v("digests", r.digests);
  v("keys", r.keys);
}

struct SkillTrust {
  std::string signature_state = "none";  // "none", "valid" or "invalid"
  bool reviewed = false;
  bool revoked = false;
};

// The seven action classes a package may ask for.
inline constexpr std::string_view kSkillPermissions[] = {"read", "write", "share", "upload",
                                                          "submit", "delete", "install"};

// "manifest.json: ..." for the first rule the manifest breaks; none when it is acceptable.
std::optional<std::string> validate_skill_manifest(const SkillManifest& manifest);

// Whether one domain entry ("example.com", "*.example.com") is a host name by the package rule.
bool is_package_domain(std::string_view entry);

// "velk-skill-v1\n<digest>": what the author and the review sign.
std::string skill_signed_message(std::string_view digest);

// The signature state, the review flag and the revocation flag of a package digest.
SkillTrust skill_signature_state(const SkillManifest& manifest, std::string_view digest,
                                 const std::optional<std::string>& signature,
                                 const std::optional<std::pair<std::string, std::string>>& review,
                                 const Revoked& revoked);

}  // namespace velk::shared
