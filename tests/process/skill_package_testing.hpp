#pragma once
// A skill package signed by its author, as tests of the running program put it on the GitHub stub:
// SKILL.md, manifest.json, one script and the author's SIGNATURE over the package digest. Test
// code only.
#include <nlohmann/json.hpp>

#include <string>

#include "shared/signatures.hpp"
#include "shared/skill_manifest.hpp"
#include "skills/store.hpp"
#include "testkit/skill_hosts.hpp"

namespace velk::app::testing {

// Puts the package into `folder` of the stub's repository and answers its digest.
inline std::string put_signed_package(testkit::GithubStub& gh, const std::string& folder, const shared::Seed& author,
                                      const std::string& skill_md, const std::string& name = "Report Writer") {
  const nlohmann::json manifest = {
      {"name", name}, {"version", "1.0.0"}, {"author_key", shared::public_key_hex(author)}, {"permissions", {"read"}}};
  gh.put(folder + "/SKILL.md", skill_md);
  gh.put(folder + "/manifest.json", manifest.dump());
  gh.put(folder + "/run.sh", "echo report\n");
  const std::string digest =
      skills::package_digest(skill_md, {{"manifest.json", manifest.dump()}, {"run.sh", "echo report\n"}});
  gh.put(folder + "/SIGNATURE", shared::sign_hex(author, shared::skill_signed_message(digest)));
  return digest;
}

}  // namespace velk::app::testing
