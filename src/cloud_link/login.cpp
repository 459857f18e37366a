#include "cloud_link/login.hpp"

#include "cloud_link/plan.hpp"
#include "net/http_client.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::cloud_link {
namespace {

std::string text_member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "https", "http", ... of an address, lower-cased.
std::string scheme_of(std::string_view url) {
  auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : lower(std::string(url.substr(0, colon)));
}

// Host and port as the address writes them, lower-cased.
std::string authority_of(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string_view rest = url.substr(colon + 3);
  return lower(std::string(rest.substr(0, rest.find_first_of("/?#"))));
}

// Ends a login that did not come through: the code goes, the status says so.
void end_login(CloudLink& link, std::string error = {}) {
  change_status(link, [&](CloudStatus& s) {
    s.login_code.reset();
    if (!error.empty()) s.last_error = error;
  });
}

}  // namespace

bool verify_url_allowed(std::string_view base, std::string_view verify_url) {
  const std::string scheme = scheme_of(verify_url);
  if (authority_of(verify_url).empty() || authority_of(verify_url) != authority_of(base)) return false;
  if (authority_of(verify_url).find('@') != std::string::npos) return false;
  if (scheme == "https") return true;
  // A cloud on this computer (tests) may send its own plain page.
  return scheme == "http" && scheme_of(base) == "http" && net::is_private_channel(base);
}

std::expected<std::string, std::string> start_login(const std::shared_ptr<CloudLink>& link) {
  std::string base, device;
  {
    std::shared_lock lock(link->config_lock);
    base = cloud_url(link->config);
    device = link->config.device;
  }
  nlohmann::json body = {{"device", device}, {"kind", "desktop"}, {"name", "VELK · " + device_name()}};
  auto answer = cloud_request(*link, "POST", base + "/api/device/start", std::nullopt, body);
  if (!answer) return std::unexpected(unreachable_text(answer.error()));
  if (answer->status < 200 || answer->status > 299) return std::unexpected(unreachable_text(net::status_text(answer->status)));
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("error decoding response body: not JSON"));
  const std::string code = text_member(value, "code");
  const std::string user_code = text_member(value, "user_code");
  const std::string verify_url = text_member(value, "verify_url");
  change_status(*link, [&](CloudStatus& s) { s.login_code = user_code; });
  util::spawn_task("cloud login", [link, base, code](std::stop_token stop) { poll_login(link, base, code, stop); });
  if (verify_url_allowed(base, verify_url)) {
    if (link->services.open) (void)link->services.open(verify_url);
  } else {
    util::logf("CLOUD", "Bestätigungsseite nicht geöffnet: sie liegt nicht auf {}", base);
  }
  return verify_url;
}

void poll_login(const std::shared_ptr<CloudLink>& link, const std::string& base, const std::string& code,
                std::stop_token stop) {
  Cancel never;
  for (int attempt = 0; attempt < link->timing.login_attempts; ++attempt) {
    if (!never.sleep_for(link->timing.login_poll, stop)) return;
    if (!status_copy(*link).login_code) return;
    auto answer = cloud_request(*link, "POST", base + "/api/device/poll", std::nullopt, nlohmann::json{{"code", code}});
    if (!answer) continue;
    if (answer->status == 403 || answer->status == 410) {
      end_login(*link);
      return;
    }
    if (answer->status != 200) continue;
    auto value = nlohmann::json::parse(answer->body, nullptr, false);
    const std::string token = text_member(value, "token");
    const std::string email = text_member(value, "email");
    if (token.empty()) {
      // The cloud confirmed without a token: nothing to sign in with.
      end_login(*link, "login answer without token");
      return;
    }
    change_config(*link, [&](CloudConfig& c) {
      c.token = token;
      c.email = email;
      c.enabled = true;
    });
    change_status(*link, [&](CloudStatus& s) {
      s.login_code.reset();
      s.logged_in = true;
      s.enabled = true;
      s.email = email;
      s.last_error.clear();
    });
    link->login_changed.raise();
    return;
  }
  end_login(*link);
}

void cancel_login(CloudLink& link) {
  change_status(link, [](CloudStatus& s) { s.login_code.reset(); });
}

void logout(CloudLink& link) {
  const auto access = url_and_token(link);
  // What the login opened ends first, before the cloud hears of it: a slow cloud keeps no view or
  // tunnel alive, and the tunnel forgets the token.
  end_signed_in_channels(link);
  change_config(link, [](CloudConfig& c) {
    c.token.clear();
    c.email.clear();
    c.plan.clear();
    c.enabled = false;
  });
  change_status(link, [](CloudStatus& s) {
    CloudStatus fresh;
    fresh.server = s.server;
    fresh.sync_home = s.sync_home;
    s = fresh;
  });
  refresh_plan(link, "free");
  link.login_changed.raise();
  if (access) (void)cloud_request(link, "POST", access->base + "/api/device/logout", access->token, std::nullopt);
}

std::expected<nlohmann::ordered_json, std::string> pair_device(CloudLink& link, const std::string& kind) {
  auto access = url_and_token(link);
  if (!access) return std::unexpected(not_logged_in_text());
  auto answer = cloud_request(link, "POST", access->base + "/api/pair", access->token, nlohmann::json{{"kind", kind}});
  if (!answer) return std::unexpected(unreachable_text(answer.error()));
  if (answer->status >= 200 && answer->status <= 299) {
    auto value = nlohmann::json::parse(answer->body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("error decoding response body: not JSON"));
    std::string url = text_member(value, "url");
    std::uint64_t expires = 600;
    if (value.is_object()) {
      auto it = value.find("expires_in");
      if (it != value.end() && it->is_number_unsigned()) expires = it->get<std::uint64_t>();
    }
    nlohmann::ordered_json out;
    out["url"] = url;
    out["qr_svg"] = qr_svg(url);
    out["expires_in"] = expires;
    return out;
  }
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (std::string error = text_member(value, "error"); !error.empty() || (value.is_object() && value.contains("error") && value["error"].is_string()))
    return std::unexpected(error);
  return std::unexpected(answer->body);
}

}  // namespace velk::cloud_link
