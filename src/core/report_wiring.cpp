#include "core/report_wiring.hpp"

#include "cloud_link/link.hpp"
#include "core/app_state.hpp"
#include "reports/crash_report.hpp"
#include "reports/redaction.hpp"
#include "settings/settings.hpp"

namespace velk::core {

nlohmann::json stored_settings_json(const vault::Vault& vault) {
  return nlohmann::json::parse(settings::settings_to_json(vault::read_settings(vault)), nullptr, false);
}

std::vector<std::string> session_secrets(const std::shared_ptr<cloud_link::CloudLink>& cloud) {
  if (!cloud) return {};
  if (auto access = cloud_link::url_and_token(*cloud)) return {access->token};
  return {};
}

void bind_crash_report_secrets(const AppState& state) {
  // Copies of the handles, not the state: a report may still be on its way when the state ends.
  reports::process_reporter().bind_secrets(
      [vault = state.vault, cloud = state.cloud]() -> std::optional<std::vector<std::string>> {
        const nlohmann::json settings = stored_settings_json(vault);
        if (settings.is_discarded()) return std::nullopt;
        return reports::secret_list(settings, session_secrets(cloud));
      });
}

}  // namespace velk::core
