/*
 * Builds the copy of settings and projects that goes to the cloud and sends it with one PUT.
 * settings_without_secrets gathers the data, push_body gives it its JSON form and push_settings
 * sends it. settings_held_back is not asked by any of these, so a caller has to ask it before
 * pushing.
 */
#include "sync/settings_push.hpp"

#include "memory/vault.hpp"
#include "events/damage.hpp"
#include "net/http_client.hpp"
#include "projects/store.hpp"
#include "settings/settings.hpp"
#include "settings/text_util.hpp"
#include "sync/epoch.hpp"

namespace velk::sync {

// Works in place and accepts any JSON: a value that is not an object, or "connectors" of another
// type, is left as it is, and missing keys do no harm.
void remove_secrets(nlohmann::json& settings) {
  if (!settings.is_object()) return;
  settings.erase("api_keys");
  auto connectors = settings.find("connectors");
  if (connectors == settings.end() || !connectors->is_object()) return;
  connectors->erase("mail_password");
  connectors->erase("calendar_password");
}

SettingsPush settings_without_secrets(const vault::Vault& vault, bool keep_secrets) {
  settings::AppSettings s = vault::read_settings(vault);
  SettingsPush push;
  push.settings = settings::serialize_settings(s);
  // The secrets are taken out of the JSON copy, so the stored settings keep them.
  if (!keep_secrets) remove_secrets(push.settings);
  std::string_view folder = settings::text::trim(s.memory_vault_path);
  // A path that is empty or only blanks means the default folder.
  const std::filesystem::path base = folder.empty() ? memory::default_vault_path() : std::filesystem::path(folder);
  auto& store = projects::store();
  push.projects = nlohmann::ordered_json::array();
  bool found_active = false;
  // The first active project wins; if none is active, push.active keeps its "default".
  for (const auto& view : store.list_view(base)) {
    if (view.active && !found_active) {
      push.active = view.id;
      found_active = true;
    }
  }
  // Fields are picked by hand, so a new project field is not sent until it is added here.
  for (const auto& p : store.copy().projects) {
    push.projects.push_back(nlohmann::ordered_json{{"id", p.id},
                                                   {"name", p.name},
                                                   {"description", p.description},
                                                   {"created", p.created},
                                                   {"model", p.model},
                                                   {"effort", p.effort},
                                                   {"private", p.is_private}});
  }
  return push;
}

std::optional<HeldBack> settings_held_back(const vault::Vault& vault) {
  if (!vault.damage().empty()) return HeldBack{"vault.enc", vault.damage()};
  const std::filesystem::path key = vault.path().parent_path() / "vault.key";
  const std::filesystem::path projects_file = projects::store().path();
  // Whole paths are compared, so a marked file of the same name in another folder does not hold
  // the push back.
  for (const auto& file : events::damage_marked())
    if (file == vault.path() || file == key || file == projects_file)
      return HeldBack{file.filename().string(), "did not read; the defaults are in use"};
  return std::nullopt;
}

nlohmann::ordered_json push_body(const SettingsPush& push) {
  nlohmann::ordered_json body;
  // Goes through text to change from the sorted to the ordered JSON type; the keys inside
  // "settings" stay sorted.
  body["settings"] = nlohmann::ordered_json::parse(push.settings.dump());
  body["projects"] = push.projects;
  body["active"] = push.active;
  return body;
}

std::expected<void, std::string> push_settings(const CloudAccess& access, const SettingsPush& push, std::uint64_t epoch) {
  net::Request request;
  request.method = "PUT";
  request.url = access.base + "/api/sync/profile";
  // The bearer token travels only over https (plain http only to this computer).
  if (!net::is_private_channel(request.url)) return std::unexpected("not https: " + access.base);
  request.headers = access.headers;
  request.headers.push_back({"authorization", "Bearer " + access.token});
  for (auto& h : epoch_header(epoch)) request.headers.push_back(std::move(h));
  request.headers.push_back({"content-type", "application/json"});
  request.body = push_body(push).dump();
  auto answer = net::fetch(request, access.limits);
  if (!answer) return std::unexpected(answer.error().message);
  // fetch fails only for the transport; a refusal by the cloud arrives as an answer and becomes an
  // error here.
  auto checked = check_epoch(std::move(*answer));
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace velk::sync
