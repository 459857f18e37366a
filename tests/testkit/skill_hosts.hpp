#pragma once
// Loopback stand-ins for the hosts skills come from and report to:
//   GithubStub      - GitHub's contents API (folder listings) and raw files, one repository
//                     "velk/skills" at ref "main"; web, API and raw addresses are all its base.
//   SkillsCloudStub - the maker's cloud paths of the skills: the revocation list, review
//                     signatures and rating reports.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/stub_server.hpp"

namespace velk::testkit {

class GithubStub : public StubServer {
 public:
  static constexpr const char* kOwner = "velk";
  static constexpr const char* kRepo = "skills";
  static constexpr const char* kRef = "main";

  // Puts (or replaces) a file at a repository path and serves the tree anew.
  void put(const std::string& path, std::string content);
  void remove(const std::string& path);
  // An extra listing entry of a folder (a symlink or submodule entry, say).
  void add_entry(const std::string& folder, nlohmann::json entry);
  // Answers a listing or file path with this reply instead of the tree.
  void override_path(const std::string& http_path, Reply reply);

  // "<base>/velk/skills/tree/main/<folder>" and ".../blob/main/<path>", as a browser shows them.
  std::string tree_url(const std::string& folder) const;
  std::string blob_url(const std::string& path) const;
  // The request path of a folder listing and of a raw file.
  static std::string listing_path(const std::string& folder);
  static std::string raw_path(const std::string& path);

 private:
  void publish();
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<nlohmann::json>> extra_;
  std::map<std::string, Reply> overrides_;
};

class SkillsCloudStub : public StubServer {
 public:
  SkillsCloudStub();
  void set_revoked(const nlohmann::json& list, int status = 200);
  void set_review(const std::string& digest, const std::string& signature);
  // The answer to rating reports (status 200 with {} by default).
  void set_rating_reply(Reply reply);
  std::vector<RecordedRequest> rating_requests() const { return requests_to("/api/skills/rating"); }
  std::vector<RecordedRequest> revoked_requests() const { return requests_to("/api/skills/revoked"); }
};

}  // namespace velk::testkit
