#pragma once
// The bodies of the window's cloud commands that are not login, pairing or plan: token usage,
// switching the link, a remote task's start, cloud pages, skill submission.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cloud_link/link.hpp"

namespace velk::cloud_link {

// GET /api/tokens?limit=20&days=<7..365>: the cloud's answer, "not signed in", the transport's
// text, or the answer's "error".
std::expected<nlohmann::json, std::string> token_usage(CloudLink& link, std::uint32_t days);
// Stores both switches, tells the window and the session supervision; the status after it.
CloudStatus configure(CloudLink& link, bool enabled, bool sync_home);
// The window started (or could not start) a task the cloud sent: "task_accepted" or
// "task_rejected" to the cloud while a session is up.
void task_started(CloudLink& link, const std::string& id, const std::optional<std::string>& error);
// Opens a page of the cloud's web application.
std::expected<void, std::string> open_page(CloudLink& link, const std::string& path);
// Sends an author-signed skill package from GitHub to the cloud's review; the cloud's status.
std::expected<std::string, std::string> submit_skill(CloudLink& link, const std::string& url);

}  // namespace velk::cloud_link
