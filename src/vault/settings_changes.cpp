#include "vault/settings_changes.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "settings/hooks.hpp"
#include "settings/settings.hpp"
#include "settings/text_util.hpp"
#include "util/language.hpp"

namespace velk::vault {
namespace {

using nlohmann::json;

// Every key of the record in declaration order (the positions of the array form).
const std::vector<std::string>& record_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    AppSettings s;
    auto visit = [&out](std::string_view key, auto&) { out.emplace_back(key); };
    settings::fields(visit, s);
    return out;
  }();
  return keys;
}

// Keys that only their own commands change.
bool kept_by_whole_save(std::string_view key) {
  return key == "chat_model" || key == "chat_effort" || key == "sandbox_tools" ||
         key == "settings_version";
}

bool nested_record(std::string_view key) { return key == "api_keys" || key == "connectors"; }

// Sets each member of `patch` in `base` (both objects).
void merge_members(json& base, const json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) base[it.key()] = it.value();
}

// The commit step of a change that is applied to the running program.
std::expected<void, std::string> apply_step(const AppSettings& before, const AppSettings& after) {
  return settings::apply_settings(before, after);
}

}  // namespace

std::expected<AppSettings, std::string> save_whole_settings(const Vault& vault,
                                                            const json& new_settings) {
  // The array form names its keys by position; beyond the last key the reader reports the error.
  json incoming = new_settings;
  if (incoming.is_array()) {
    const auto& keys = record_keys();
    if (incoming.size() > keys.size()) {
      auto read = settings::settings_from_value(incoming);
      return std::unexpected("invalid args `newSettings` for command `save_settings`: " +
                             (read ? std::string("too many elements") : read.error()));
    }
    json as_object = json::object();
    for (std::size_t i = 0; i < incoming.size(); ++i) as_object[keys[i]] = incoming[i];
    incoming = std::move(as_object);
  }
  if (!incoming.is_object())
    return std::unexpected(
        "invalid args `newSettings` for command `save_settings`: invalid type: " +
        std::string(incoming.type_name()) + ", expected struct AppSettings");

  return vault.update(
      [&](AppSettings current) -> std::expected<AppSettings, std::string> {
        json base = settings::serialize_settings(current);
        for (auto it = incoming.begin(); it != incoming.end(); ++it) {
          const std::string& key = it.key();
          if (kept_by_whole_save(key)) continue;
          if (nested_record(key) && it.value().is_object() && base[key].is_object()) {
            merge_members(base[key], it.value());
          } else if (base.contains(key) || settings::is_read_only_key(key)) {
            base[key] = it.value();
          }
        }
        auto read = settings::settings_from_value(base);
        if (!read)
          return std::unexpected("invalid args `newSettings` for command `save_settings`: " +
                                 read.error());
        return std::move(*read);
      },
      apply_step);
}

std::expected<PatchResult, std::string> patch_settings(const Vault& vault, const json& patch) {
  if (!patch.is_object()) return std::unexpected(std::string("settings patch: not an object"));
  PatchResult result;
  result.had_api_keys = patch.contains("api_keys");
  json members = patch;
  for (auto key : {"sandbox_tools", "chat_model", "chat_effort"}) members.erase(key);

  auto stored = vault.update(
      [&](AppSettings current) -> std::expected<AppSettings, std::string> {
        json base = settings::serialize_settings(masked_settings(current));
        // nlohmann::json keeps object members in byte order of their keys.
        for (auto it = members.begin(); it != members.end(); ++it) {
          const std::string& key = it.key();
          if (key == "settings_version") continue;
          auto slot = base.find(key);
          if (slot == base.end())
            return std::unexpected("settings patch: unknown setting " + key);
          if (nested_record(key) && it.value().is_object() && slot->is_object()) {
            merge_members(*slot, it.value());
          } else {
            *slot = it.value();
          }
        }
        auto read = settings::settings_from_value(base);
        if (!read) return std::unexpected("settings patch: " + read.error());
        return std::move(*read);
      },
      apply_step);
  if (!stored) return std::unexpected(stored.error());
  result.stored = std::move(*stored);
  return result;
}

std::pair<std::string, std::string> chat_choice(std::string_view model) {
  std::string m(settings::text::trim(model));
  // The chat's menu lists the fast automatic choice as "fast"; the run reads it back from
  // `chat_model`.
  if (m == "fast") return {m, ""};
  auto colon = m.find(':');
  if (colon != 1 || m.size() <= 2) return {"", ""};
  std::string rest = m.substr(2);
  switch (m[0]) {
    case '1': return {m, ""};
    case '2':
    case '3': return {m, rest.starts_with("mesh:") ? std::string() : rest};
    default: return {"", ""};
  }
}

bool known_effort(std::string_view effort) {
  static constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh",
                                                               "ultra"};
  for (auto e : kEfforts)
    if (effort == e) return true;
  return false;
}

std::expected<AppSettings, std::string> set_chat_choice(const Vault& vault, std::string_view model,
                                                        std::string_view effort) {
  if (!known_effort(effort)) return std::unexpected(std::string("unknown effort"));
  auto [chat_model, preferred] = chat_choice(model);
  return vault.update(
      [&](AppSettings s) -> std::expected<AppSettings, std::string> {
        s.chat_model = chat_model;
        s.preferred_model = preferred;
        s.chat_effort = std::string(effort);
        return s;
      },
      apply_step);
}

std::expected<AppSettings, std::string> set_language(const Vault& vault, std::string_view language) {
  std::string code = util::language_code(language).value_or("auto");
  return vault.update(
      [&](AppSettings s) -> std::expected<AppSettings, std::string> {
        s.language = code;
        return s;
      },
      apply_step);
}

std::expected<AppSettings, std::string> set_ui_theme(const Vault& vault, std::string_view theme) {
  return vault.update([&](AppSettings s) -> std::expected<AppSettings, std::string> {
    s.ui_theme = std::string(theme);
    return s;
  });
}

std::expected<AppSettings, std::string> set_sandbox_tools(const Vault& vault,
                                                          std::vector<std::string> tools) {
  auto stored = vault.update([&](AppSettings s) -> std::expected<AppSettings, std::string> {
    s.sandbox_tools = std::move(tools);
    return s;
  });
  if (stored) settings::start_toolset_install(stored->sandbox_tools);
  return stored;
}

std::expected<AppSettings, std::string> set_workspace_path(const Vault& vault, std::string value) {
  return vault.update(
      [&](AppSettings s) -> std::expected<AppSettings, std::string> {
        s.workspace_path = std::move(value);
        return s;
      },
      apply_step);
}

std::expected<void, std::string> reset_answer_style(const Vault& vault, std::string_view id) {
  bool changed = false;
  auto stored = vault.update([&](AppSettings s) -> std::expected<AppSettings, std::string> {
    if (s.answer_style != id) return std::unexpected(std::string());  // nothing to write
    changed = true;
    s.answer_style = "normal";
    return s;
  });
  if (!stored && changed) return std::unexpected(stored.error());
  return {};
}

}  // namespace velk::vault
