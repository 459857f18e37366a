#pragma once
// Device login, pairing and logout: the desktop asks the cloud for a one-time code, shows it and
// opens the confirmation page, then polls until the cloud hands out the session token.
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "cloud_link/link.hpp"

namespace velk::cloud_link {

// Body of `cloud_login`: the verification address, or the error text. Starts the polling task.
std::expected<std::string, std::string> start_login(const std::shared_ptr<CloudLink>& link);
// Polls until the login is confirmed, refused (403/410), cancelled or out of attempts.
void poll_login(const std::shared_ptr<CloudLink>& link, const std::string& base, const std::string& code,
                std::stop_token stop = {});
void cancel_login(CloudLink& link);
// Ends the remote desktop views and the SSH tunnel at once, forgets token, e-mail and plan, then
// tells the cloud (its answer does not matter). Never fails.
void logout(CloudLink& link);
// Body of `cloud_pair`: {"url", "qr_svg", "expires_in"} or the error text.
std::expected<nlohmann::ordered_json, std::string> pair_device(CloudLink& link, const std::string& kind);

// Whether the confirmation page may be opened: https on the cloud's own host (plain http only
// when the cloud itself is this computer, as in tests).
bool verify_url_allowed(std::string_view base, std::string_view verify_url);

// The QR code (error correction M) of a text as an SVG document at least 220 pixels wide; empty
// when the text does not fit a QR code.
std::string qr_svg(std::string_view text);

}  // namespace velk::cloud_link
