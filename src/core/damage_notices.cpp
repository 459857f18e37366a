#include "core/damage_notices.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "platform/opener.hpp"
#include "projects/store.hpp"

namespace velk::core {
namespace {

namespace fs = std::filesystem;

std::string filled(std::string_view key, std::initializer_list<std::string_view> values = {}) {
  return i18n::fill(i18n::text(key).value_or(key), values);
}

std::string what_of(const events::Notice& n) {
  const std::string name = fs::path(n.file).filename().string();
  if (n.store == "settings") return filled("damaged_settings");
  if (n.store == "settings_key") return filled("damaged_settings_key");
  if (n.store == "chat") return filled("damaged_chat", {name});
  if (n.store == "cloud_link") return filled("damaged_cloud_link");
  if (n.store == "code_session") return filled("damaged_code_session", {name});
  if (n.store == "heartbeats") return filled("damaged_heartbeats");
  if (n.store == "mesh_receipts") return filled("damaged_mesh_receipts", {name});
  if (n.store == "mesh_key") return filled("damaged_mesh_key");
  if (n.store == "paid_spend") return filled("damaged_paid_spend");
  if (n.store == "trusted_folders") return filled("damaged_trusted_folders");
  if (n.store == "sandbox_git_settings") return filled("damaged_sandbox_git_settings", {n.file});
  if (n.store == "projects") {
    // The name the project that is left has (made in the language of its day).
    auto left = projects::store().get(projects::kDefaultId);
    return filled("damaged_projects", {left ? left->name : std::string(projects::kDefaultId)});
  }
  return filled("damaged_file", {name});
}

std::string where_of(const events::Notice& n) {
  if (n.copy.empty()) return filled("damaged_no_copy");
  if (n.copy == n.file) return filled("damaged_in_place", {n.copy});
  return filled("damaged_copy", {n.copy});
}

Value notice_value(const events::Notice& n) {
  Value v = Value::object();
  v["id"] = n.id;
  v["store"] = n.store;
  v["file"] = n.file;
  v["copy"] = n.copy;
  v["error"] = n.error;
  v["at"] = n.at;
  v["text"] = damage_notice_text(n);
  v["marked"] = n.marked;
  v["restored"] = n.restored;
  return v;
}

}  // namespace

std::string damage_notice_text(const events::Notice& notice) {
  if (notice.restored) return filled("damaged_restored", {fs::path(notice.file).filename().string()});
  // Moved aside, not damaged: one text names both places.
  if (notice.store == "sandbox_moved_aside") return filled("damaged_sandbox_moved_aside", {notice.file, notice.copy});
  // Chinese puts no space between sentences.
  return what_of(notice) + (i18n::current_language() == i18n::Lang::zh ? "" : " ") + where_of(notice);
}

void register_notice_commands(Dispatcher& d) {
  d.register_handler("list_notices", [](const Args&, CommandContext&) -> Answer {
    Value out = Value::array();
    for (const events::Notice& n : events::notice_book().open()) out.push_back(notice_value(n));
    return out;
  });

  // Dismissing only hides a notice. With "sendThisVersion" (the user's choice, asked for in the
  // window) this computer's version of the file is no longer held back from the sync and goes
  // over the account's.
  d.register_handler("dismiss_notice", [](const Args& args, CommandContext&) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto send = args.get<std::optional<bool>>("sendThisVersion");
    if (!send) return std::unexpected(send.error());
    if (send->value_or(false)) {
      if (!events::notice_book().keep_this_version(*id)) return std::unexpected(std::string("notice_not_found"));
      events::emit("notice-event", nlohmann::json{{"kind", "kept"}, {"id", *id}});
      return Value();
    }
    if (events::notice_book().dismiss(*id))
      events::emit("notice-event", nlohmann::json{{"kind", "dismissed"}, {"id", *id}});
    return Value();
  });

  // The folder that holds the copy (or the file, when no copy could be made), shown by the
  // system's file manager: only a place a notice names, never one the window chose.
  d.register_handler("open_notice_folder", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto notice = events::notice_book().find(*id);
    if (!notice) return std::unexpected(std::string("notice_not_found"));
    const fs::path place = fs::path(notice->copy.empty() ? notice->file : notice->copy).parent_path();
    auto opened = platform::open_external(place.string(), ctx.state.opener);
    if (!opened) return std::unexpected(opened.error());
    return Value();
  });
}

}  // namespace velk::core
