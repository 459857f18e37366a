#pragma once
// The package record of a skill that came with a manifest: what the manifest says, the content
// digest, and the three trust values. Stored beside the skill as ".velk-package.json".
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::skills {

struct PackageInfo {
  std::string version;
  std::string author;
  std::string author_key;
  std::vector<std::string> permissions;
  std::vector<std::string> domains;
  std::string digest;
  std::string signed_state = "none";  // "none", "valid", "invalid"
  bool reviewed = false;
  bool revoked = false;
  bool operator==(const PackageInfo&) const = default;
};

template <class V>
void fields(V& v, PackageInfo& p) {
  v("version", p.version);
  v("author", p.author);
  v("authorKey", p.author_key);
  v("permissions", p.permissions);
  v("domains", p.domains);
  v("digest", p.digest);
  v("signed", p.signed_state);
  v("reviewed", p.reviewed);
  v("revoked", p.revoked);
}

inline constexpr std::string_view kPackageFile = ".velk-package.json";

// The file form: two-space indented, no final line feed.
std::string package_to_json(const PackageInfo& package);
// The compact form inside a Skill or a preview.
nlohmann::ordered_json package_json(const PackageInfo& package);
// A record file's text; none when it is not one object with values of the right types.
std::optional<PackageInfo> parse_package(std::string_view text);

}  // namespace velk::skills
