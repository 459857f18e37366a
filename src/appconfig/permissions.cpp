#include "appconfig/permissions.hpp"

#include <initializer_list>

namespace velk::appconfig {
namespace {

std::string hyphenate(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// A facility whose permissions follow the rule: "allow-x-y" allows x_y alone, "deny-x-y" denies it.
Facility by_rule(std::string name, std::initializer_list<std::string_view> commands,
                 std::initializer_list<std::string_view> defaults) {
  Facility f;
  f.name = std::move(name);
  for (auto d : defaults) f.default_set.emplace_back(d);
  for (auto c : commands) {
    Permission allow{"allow-" + hyphenate(c), {std::string(c)}, {}, {}};
    Permission deny{"deny-" + hyphenate(c), {}, {std::string(c)}, {}};
    f.permissions[allow.identifier] = allow;
    f.permissions[deny.identifier] = deny;
  }
  return f;
}

Catalogue build_catalogue() {
  Catalogue cat;
  auto add = [&cat](Facility f) { cat[f.name] = std::move(f); };

  add(by_rule("autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}));

  Facility core;
  core.name = "core";
  core.default_set = {"core:path:default",      "core:event:default", "core:window:default",
                      "core:webview:default",   "core:app:default",   "core:image:default",
                      "core:resources:default", "core:menu:default",  "core:tray:default"};
  add(core);

  add(by_rule("core:app",
              {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
               "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
               "set_dock_visibility", "shell_version", "supports_multiple_windows", "version"},
              {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
               "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}));
  add(by_rule("core:event", {"emit", "emit_to", "listen", "unlisten"},
              {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  add(by_rule("core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
              {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));
  add(by_rule("core:menu",
              {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
               "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
               "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
               "set_text", "text"},
              {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
               "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
               "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
               "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
               "allow-is-checked", "allow-set-checked", "allow-set-icon"}));
  add(by_rule("core:path",
              {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
              {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
               "allow-extname", "allow-basename", "allow-is-absolute"}));
  add(by_rule("core:resources", {"close"}, {"allow-close"}));
  add(by_rule("core:tray",
              {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
               "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
               "set_visible"},
              {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
               "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
               "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}));
  add(by_rule("core:webview",
              {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
               "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
               "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
               "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
               "webview_size"},
              {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
               "allow-internal-toggle-devtools"}));
  add(by_rule("core:window",
              {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
               "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
               "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
               "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
               "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
               "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier",
               "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
               "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
               "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
               "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
               "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
               "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
               "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
               "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
               "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
              {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
               "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
               "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
               "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
               "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
               "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
               "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
               "allow-internal-toggle-maximize"}));

  // Asking and confirming are both served by the message command.
  Facility dialog = by_rule("dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  for (auto word : {"ask", "confirm"}) {
    dialog.permissions["allow-" + std::string(word)] = Permission{"allow-" + std::string(word), {"message"}, {}, {}};
    dialog.permissions["deny-" + std::string(word)] = Permission{"deny-" + std::string(word), {}, {"message"}, {}};
  }
  add(dialog);

  add(by_rule("notification",
              {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
               "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
               "register_action_types", "register_listener", "remove_active", "remove_listener",
               "request_permission", "show"},
              {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
               "allow-register-action-types", "allow-register-listener", "allow-remove-listener", "allow-cancel",
               "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
               "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel", "allow-create-channel",
               "allow-permission-state"}));

  Facility opener = by_rule("opener", {"open_path", "open_url", "reveal_item_in_dir"},
                            {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  Permission urls{"allow-default-urls", {}, {}, {}};
  for (auto pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    urls.scope_allowed.push_back(nlohmann::ordered_json{{"url", pattern}});
  }
  opener.permissions[urls.identifier] = urls;
  add(opener);

  add(by_rule("updater", {"check", "download", "download_and_install", "install"},
              {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  return cat;
}

// The page calls a facility under its short name: "core:window" is "window", "dialog" stays.
std::string short_name(std::string_view facility) {
  if (facility.starts_with("core:")) return std::string(facility.substr(5));
  return std::string(facility);
}

// Adds one grant for every command a permission or set (qualified or bare within `facility`) allows.
void reference(ResolvedGrants& grants, const Catalogue& cat, const std::string& facility, const std::string& name) {
  auto f = cat.find(facility);
  if (f == cat.end()) return;
  if (name == "default") {
    for (const auto& member : f->second.default_set) {
      auto colon = member.rfind(':');
      if (colon == std::string::npos) {
        reference(grants, cat, facility, member);
      } else {
        reference(grants, cat, member.substr(0, colon), member.substr(colon + 1));
      }
    }
    return;
  }
  auto p = f->second.permissions.find(name);
  if (p == f->second.permissions.end()) return;
  for (const auto& command : p->second.commands_allowed) {
    grants.allowed["plugin:" + short_name(facility) + "|" + command].push_back(CommandGrant{});
  }
  for (const auto& value : p->second.scope_allowed) grants.global_scopes[facility].push_back(value);
}

// The main window's capability: window "main", local pages only.
ResolvedGrants build_grants() {
  const Catalogue& cat = permission_catalogue();
  ResolvedGrants g;
  reference(g, cat, "core", "default");
  reference(g, cat, "core:window", "default");
  reference(g, cat, "core:event", "default");
  for (auto name : {"allow-is-maximized", "allow-internal-toggle-maximize", "allow-close", "allow-maximize",
                    "allow-minimize", "allow-unmaximize", "allow-toggle-maximize", "allow-set-fullscreen",
                    "allow-start-dragging"}) {
    reference(g, cat, "core:window", name);
  }
  reference(g, cat, "dialog", "allow-open");
  reference(g, cat, "dialog", "allow-save");
  reference(g, cat, "opener", "default");
  return g;
}

}  // namespace

const Catalogue& permission_catalogue() {
  static const Catalogue cat = build_catalogue();
  return cat;
}

const ResolvedGrants& main_window_grants() {
  static const ResolvedGrants grants = build_grants();
  return grants;
}

bool is_facility_key(std::string_view key) { return key.starts_with("plugin:"); }

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {
bool matches(const std::vector<CommandGrant>& list, std::string_view window_label, bool local) {
  for (const auto& grant : list) {
    if (grant.local != local) continue;
    for (const auto& pattern : grant.windows) {
      if (glob_match(pattern, window_label)) return true;
    }
  }
  return false;
}
}  // namespace

bool may_call(std::string_view key, std::string_view window_label, bool local) {
  const auto& g = main_window_grants();
  std::string k(key);
  if (auto d = g.denied.find(k); d != g.denied.end() && matches(d->second, window_label, local)) return false;
  auto a = g.allowed.find(k);
  return a != g.allowed.end() && matches(a->second, window_label, local);
}

bool opener_url_allowed(std::string_view url) {
  const auto& scopes = main_window_grants().global_scopes;
  auto it = scopes.find("opener");
  if (it == scopes.end()) return false;
  for (const auto& value : it->second) {
    if (value.contains("url") && glob_match(value["url"].get<std::string>(), url)) return true;
  }
  return false;
}

}  // namespace velk::appconfig
