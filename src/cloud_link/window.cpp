/*
 * Carries out window commands against a CloudLink: settings and status changes, session messages,
 * opened pages and HTTP calls to the cloud. The two HTTP calls take base address and token
 * together from url_and_token and stop when it yields nothing. Refusals, transport failures and
 * error answers come back as text in std::unexpected.
 */
#include "cloud_link/window.hpp"

#include <algorithm>

#include "cloud_link/messages.hpp"
#include "vault/vault.hpp"

namespace velk::cloud_link {

std::expected<nlohmann::json, std::string> token_usage(CloudLink& link, std::uint32_t days) {
  auto access = url_and_token(link);
  if (!access) return std::unexpected(std::string("not signed in"));
  // 0 or 3 days ask for 7, 1000 asks for 365, and 30 stays 30.
  const std::uint32_t clamped = std::clamp<std::uint32_t>(days, 7, 365);
  auto answer = cloud_request(link, "GET", access->base + "/api/tokens?limit=20&days=" + std::to_string(clamped),
                              access->token, std::nullopt, link.timing.short_request);
  if (!answer) return std::unexpected(answer.error());
  // With exceptions switched off, a body that is not JSON gives a discarded value instead of a
  // throw, so it must be tested before use.
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return std::unexpected("HTTP " + std::to_string(answer->status) + ": not JSON");
  if (value.is_object()) {
    // An "error" member wins over the status: a 200 with {"error":3} still fails, with the text
    // "3".
    if (auto it = value.find("error"); it != value.end())
      return std::unexpected(it->is_string() ? it->get<std::string>() : it->dump());
  }
  if (answer->status < 200 || answer->status > 299) return std::unexpected("HTTP " + std::to_string(answer->status));
  return value;
}

CloudStatus configure(CloudLink& link, bool enabled, bool sync_home) {
  change_config(link, [&](CloudConfig& c) {
    c.enabled = enabled;
    c.sync_home = sync_home;
  });
  change_status(link, [&](CloudStatus& s) {
    s.enabled = enabled;
    s.sync_home = sync_home;
  });
  // Raised last, so whoever it wakes finds the config and the status already changed.
  link.login_changed.raise();
  return status_copy(link);
}

void task_started(CloudLink& link, const std::string& id, const std::optional<std::string>& error) {
  send_to_session(link, error ? task_rejected_message(id, *error) : task_accepted_message(id));
}

std::expected<void, std::string> open_page(CloudLink& link, const std::string& path) {
  const std::string base = status_copy(link).server;
  // "plans" and "/plans" both give base + "/plans".
  const std::string address = path.starts_with("/") ? base + path : base + "/" + path;
  if (!link.services.open) return std::unexpected(std::string("Not available yet: opening pages."));
  return link.services.open(address);
}

std::expected<std::string, std::string> submit_skill(CloudLink& link, const std::string& url) {
  if (!link.services.fetch_skill || !link.services.package_signature)
    return std::unexpected(std::string("Not available yet: skill submission."));
  // The download and the package check come first, so their answers hold signed in or out.
  auto skill = link.services.fetch_skill(url);
  if (!skill) return std::unexpected(skill.error());
  auto signature = link.services.package_signature(*skill);
  if (!signature) return std::unexpected(signature.error());
  // Three layers are peeled here: a failed check, a package without a manifest, and the verdict
  // word, of which only "valid" passes.
  if (!*signature) return std::unexpected(std::string("This skill has no manifest.json – only packages can be reviewed."));
  if (**signature != "valid")
    return std::unexpected(std::string("Only a package with a valid signature of its author can be reviewed."));
  auto access = url_and_token(link);
  if (!access) return std::unexpected(not_logged_in_text());
  nlohmann::json files = nlohmann::json::array();
  // SKILL.md is held apart from the other files and goes first. Base64 lets arbitrary bytes travel
  // in JSON strings, which must be UTF-8.
  files.push_back({{"data", vault::base64_encode(skill->skill_md)}, {"path", "SKILL.md"}});
  for (const auto& [path, bytes] : skill->files) files.push_back({{"data", vault::base64_encode(bytes)}, {"path", path}});
  auto answer = cloud_request(link, "POST", access->base + "/api/skills/submit", access->token,
                              nlohmann::json{{"files", files}, {"url", url}});
  if (!answer) return std::unexpected(unreachable_text(answer.error()));
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  // A discarded value is not an object, so an unreadable body falls through to "pending" on
  // success and to "submit_failed" otherwise.
  if (answer->status >= 200 && answer->status <= 299) {
    if (value.is_object() && value.contains("status") && value["status"].is_string())
      return value["status"].get<std::string>();
    return std::string("pending");
  }
  if (value.is_object() && value.contains("error") && value["error"].is_string())
    return std::unexpected(value["error"].get<std::string>());
  return std::unexpected(std::string("submit_failed"));
}

}  // namespace velk::cloud_link
