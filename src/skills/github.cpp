/*
 * Fetches a skill into memory from three kinds of address. A GitHub folder is walked through its
 * API listings, a GitHub file is read from the raw host, and any other https address is taken as
 * the SKILL.md itself. Every transfer goes through download_file, which limits the size and turns
 * a bad status into a message. The first failed download ends the fetch, so a caller never gets
 * half a folder.
 */
#include "skills/github.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "memory/files.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "skills/cloud.hpp"
#include "skills/package.hpp"
#include "helpers/words.hpp"

namespace velk::skills {
namespace {

struct GithubAddress {
  std::string owner, repo, kind, ref, path;
};

// "<web>/<owner>/<repo>/(tree|blob)/<ref>[/<path>]"; none for any other address.
std::optional<GithubAddress> github_address(std::string_view address) {
  // The added "/" makes the host end here, so a longer host name that merely begins the same way
  // does not match.
  std::string prefix = net::endpoints::base("github_web") + "/";
  if (!address.starts_with(prefix) || address.find('\n') != std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(prefix.size());
  // Takes the text up to the next "/" and moves rest behind it. An empty part or a missing "/"
  // fails: "a/b/tree/main/x/" gives owner "a" and repo "b" and leaves "tree/main/x/".
  auto segment = [&](std::string& out) {
    std::size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    out = std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    return true;
  };
  GithubAddress a;
  if (!segment(a.owner) || !segment(a.repo)) return std::nullopt;
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  a.kind = std::string(rest.substr(0, slash));
  if (a.kind != "tree" && a.kind != "blob") return std::nullopt;
  rest.remove_prefix(slash + 1);
  slash = rest.find('/');
  // Without a further "/" substr takes all that is left, and the path stays empty, which means the
  // root of the repository.
  a.ref = std::string(rest.substr(0, slash));
  if (a.ref.empty()) return std::nullopt;
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  a.path = std::string(rest);
  return a;
}

// https anywhere; plain http only where the address table itself points at loopback (tests).
bool secure_address(std::string_view url) {
  if (url.starts_with("https://")) return true;
  for (const char* name : {"github_web", "github_api", "github_raw"}) {
    std::string base = net::endpoints::base(name) + "/";
    // The "/" at the end of base keeps a base on port 80 from matching an address on port 8080.
    if (!base.starts_with("https://") && url.starts_with(base)) return true;
  }
  return false;
}


// A missing member and one of another type both give an empty string, so the caller skips an entry
// without a type and refuses a file without an address.
std::string text_member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<std::string, std::string> download_file(const std::string& url) {
  auto answer = skills_get(url, kMaxDownload);
  if (!answer) {
    if (answer.error().kind == net::ErrorKind::too_large) return std::unexpected(url + " is larger than 2 MB");
    return std::unexpected(answer.error().message);
  }
  // Only 200 to 299 count as success; otherwise the body of an error page would be taken for a
  // skill.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(url + " \xE2\x80\x93 HTTP " + status_text(answer->status));
  return std::move(answer->body);
}

std::expected<FetchedSkill, std::string> fetch_from_github(std::string_view raw_address) {
  std::string address(helpers::trim(raw_address));
  // Parsed before the https check, because the address table may point at a plain http host, which
  // is then accepted.
  auto gh = github_address(address);
  if (!address.starts_with("https://") && !gh) return std::unexpected(std::string("Only https addresses."));
  if (!gh) {
    auto body = download_file(address);
    if (!body) return std::unexpected(body.error());
    return FetchedSkill{memory::lossy_utf8(*body), {}};
  }
  if (gh->kind == "blob") {
    std::string raw = net::endpoints::base("github_raw") + "/" + gh->owner + "/" + gh->repo + "/" + gh->ref + "/" + gh->path;
    auto body = download_file(raw);
    if (!body) return std::unexpected(body.error());
    return FetchedSkill{memory::lossy_utf8(*body), {}};
  }
  FetchedSkill out;
  bool found = false, exact = false, variant = false;
  // Folders still to be listed. The last one found is taken first, so the order of files in the
  // result follows the walk and is not sorted.
  std::vector<std::string> stack{gh->path};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    std::string listing_url = net::endpoints::base("github_api") + "/repos/" + gh->owner + "/" + gh->repo +
                              "/contents/" + folder + "?ref=" + gh->ref;
    auto listing = download_file(listing_url);
    if (!listing) return std::unexpected(listing.error());
    auto parsed = json::parse(*listing);
    if (!parsed) return std::unexpected(parsed.error());
    // The API answers with an object when the path is a file. That is skipped, and the fetch then
    // ends with the message that there is no SKILL.md.
    if (!parsed->is_array()) continue;
    for (const auto& entry : *parsed) {
      if (!entry.is_object()) continue;
      std::string path = text_member(entry, "path");
      std::string type = text_member(entry, "type");
      // A view into path with the start folder cut off: "skills/report/scripts/run.sh" under
      // "skills/report" becomes "scripts/run.sh". Only a SKILL.md at the top can therefore match
      // below.
      std::string_view rel = path;
      if (rel.starts_with(gh->path)) rel.remove_prefix(gh->path.size());
      while (rel.starts_with('/')) rel.remove_prefix(1);
      if (type == "file") {
        // Checked before the download, so nothing beyond the limit is transferred. SKILL.md and
        // dropped files are not in out.files and do not use up the limit.
        if (out.files.size() >= kMaxSkillFiles) return std::unexpected(std::string("The skill has too many files."));
        std::string url = text_member(entry, "download_url");
        // This address comes from the listing and not from the user, so it needs its own check.
        if (!secure_address(url)) return std::unexpected("Only https addresses: " + url);
        auto body = download_file(url);
        if (!body) return std::unexpected(body.error());
        if (helpers::ascii_iequals(rel, "SKILL.md")) {
          // The exact name wins over its case variants; two variants and no exact one are refused.
          if (rel == "SKILL.md") {
            // Replaces the text of a variant that was listed earlier; a variant listed later is
            // passed over because exact is set.
            out.skill_md = memory::lossy_utf8(*body);
            exact = true;
          } else if (!exact) {
            if (variant) return std::unexpected(std::string("This folder has more than one SKILL.md."));
            out.skill_md = memory::lossy_utf8(*body);
            variant = true;
          }
          found = true;
        } else if (!rel.empty() && rel.find("..") == std::string_view::npos && !reserved_skill_file(rel)) {
          // Reached only by names that are not reserved and hold no ".." anywhere, so even
          // "notes..txt" is dropped without an error.
          out.files.push_back(PackageFile{std::string(rel), std::move(*body)});
        }
      } else if (type == "dir" && !path.empty()) {
        // An empty path would list the root of the repository, so only folders with a path are
        // followed.
        stack.push_back(path);
      }
    }
  }
  if (!found) return std::unexpected(std::string("This folder has no SKILL.md."));
  return out;
}

// Leading "./" is removed first, so "././skill.md" is reserved too. The whole path is compared,
// which leaves "sub/SKILL.md" an ordinary file.
bool reserved_skill_file(std::string_view relative) {
  while (relative.starts_with("./")) relative.remove_prefix(2);
  return helpers::ascii_iequals(relative, "SKILL.md") || helpers::ascii_iequals(relative, kPackageFile) ||
         helpers::ascii_iequals(relative, ".velk");
}

}  // namespace velk::skills
