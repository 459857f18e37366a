#pragma once
// Reporting votes on reviewed, signed skill packages to the maker's cloud (only while the setting
// skill_rating_share is on). The cloud learns a package digest and a direction per report;
// vote ids, slugs and times stay on the computer.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "net/http_client.hpp"

namespace velk::skill_ratings {

struct CloudAccess {
  // The cloud's base address and the login token; none while not logged in.
  std::function<std::optional<std::pair<std::string, std::string>>()> url_and_token;
  // Sends one request through the cloud link's client.
  std::function<std::expected<net::Response, net::Error>(const net::Request&)> send;
};

// Until the cloud link is built, the program is never logged in: runs stop at their first item.
CloudAccess default_cloud();
void set_default_cloud(CloudAccess cloud);

// Slug -> digest of every skill whose package is signed ("valid"), reviewed and not revoked.
std::map<std::string, std::string> rateable_skills();
std::filesystem::path sent_path();

// One upload run (at most 30 reports). Failures end the run with a log line only.
void send_ratings(bool share, const CloudAccess& cloud);

}  // namespace velk::skill_ratings
