/*
 * Serves a small in-memory GitHub repository and the cloud's skill answers through the handlers of
 * StubServer. Each change to the repository is stored in a map first and then publish() derives
 * the listings and raw files from all the maps and registers them, so the maps are the source and
 * the handlers hold copies. The cloud stub has no such store: its setters register their answer
 * directly.
 */
#include "testkit/skill_hosts.hpp"

#include <set>

namespace velk::testkit {
namespace {

// "a/b/x.md" gives "a/b"; "x.md" gives "", which stands for the repository root.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string GithubStub::listing_path(const std::string& folder) {
  return std::string("/repos/") + kOwner + "/" + kRepo + "/contents/" + folder;
}

std::string GithubStub::raw_path(const std::string& path) {
  return std::string("/") + kOwner + "/" + kRepo + "/" + kRef + "/" + path;
}

std::string GithubStub::tree_url(const std::string& folder) const {
  return base_url() + "/" + kOwner + "/" + kRepo + "/tree/" + kRef + (folder.empty() ? "" : "/" + folder);
}

std::string GithubStub::blob_url(const std::string& path) const {
  return base_url() + "/" + kOwner + "/" + kRepo + "/blob/" + kRef + "/" + path;
}

void GithubStub::put(const std::string& path, std::string content) {
  files_[path] = std::move(content);
  publish();
}

void GithubStub::remove(const std::string& path) {
  files_.erase(path);
  publish();
}

void GithubStub::add_entry(const std::string& folder, nlohmann::json entry) {
  extra_[folder].push_back(std::move(entry));
  publish();
}

void GithubStub::override_path(const std::string& http_path, Reply reply) {
  overrides_[http_path] = std::move(reply);
  publish();
}

void GithubStub::publish() {
  // Every folder on the way to a file gets a listing of its direct children.
  std::map<std::string, std::vector<nlohmann::json>> listings;
  // Folders already listed in their parent. With a/b/x.md and a/y.md, the first file adds "a/b" to
  // the listing of "a" and "a" to the root; the second finds "a" here and adds no duplicate.
  std::set<std::string> folders;
  for (const auto& [path, content] : files_) {
    std::string folder = parent_of(path);
    listings[folder].push_back(
        {{"path", path}, {"type", "file"}, {"download_url", base_url() + raw_path(path)}, {"size", content.size()}});
    std::string child = folder;
    while (!child.empty()) {
      std::string up = parent_of(child);
      if (folders.insert(child).second) listings[up].push_back({{"path", child}, {"type", "dir"}});
      child = up;
    }
    // The handler runs later on a server thread, so it takes its own copy instead of a reference
    // into files_.
    std::string body = content;
    on("GET", raw_path(path), [body](const RecordedRequest&) { return text_reply(body, 200, "application/octet-stream"); });
  }
  // Extra entries come after the generated ones. A folder without files gets a listing this way
  // too, but no entry in its parent's.
  for (const auto& [folder, entries] : extra_)
    for (const auto& e : entries) listings[folder].push_back(e);
  for (const auto& [folder, entries] : listings) {
    nlohmann::json array = entries;
    on("GET", listing_path(folder), [array](const RecordedRequest&) { return json_reply(array); });
  }
  // This has to come last: on() replaces the handler of the same path, so an override registered
  // earlier would be lost to the tree's own answer.
  for (const auto& [path, reply] : overrides_) {
    Reply r = reply;
    on("GET", path, [r](const RecordedRequest&) { return r; });
  }
}

SkillsCloudStub::SkillsCloudStub() {
  // Nothing is revoked at the start. A digest without set_review() has no handler and gets the
  // server's 404.
  set_revoked({{"digests", nlohmann::json::array()}, {"keys", nlohmann::json::array()}});
  set_rating_reply(json_reply(nlohmann::json::object()));
}

void SkillsCloudStub::set_revoked(const nlohmann::json& list, int status) {
  on("GET", "/api/skills/revoked", [list, status](const RecordedRequest&) { return json_reply(list, status); });
}

void SkillsCloudStub::set_review(const std::string& digest, const std::string& signature) {
  on("GET", "/api/skills/review/" + digest,
     [signature](const RecordedRequest&) { return json_reply({{"signature", signature}}); });
}

void SkillsCloudStub::set_rating_reply(Reply reply) {
  on("POST", "/api/skills/rating", [reply](const RecordedRequest&) { return reply; });
}

}  // namespace velk::testkit
