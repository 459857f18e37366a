/*
 * Pins the permission data and the checks made from it with exact counts and sample calls. The
 * tests go from the catalogue of facilities, through the grants resolved for the main window, to
 * the yes-or-no answers for single calls and URLs, and end with the glob matcher. They share no
 * state and may run in any order. Changing the permission data or the window's capability can
 * shift the counts, which then have to be updated here.
 */
#include "appconfig/permissions.hpp"

#include <gtest/gtest.h>

namespace velk::appconfig {
namespace {

TEST(Catalogue, FacilitiesHoldTheirPermissions) {
  const auto& cat = permission_catalogue();
  struct Case {
    std::string_view facility;
    std::size_t permissions, defaults;
  };
  const Case cases[] = {
      {"autostart", 6, 3},      {"core", 0, 9},        {"core:app", 32, 8},     {"core:event", 8, 4},
      {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},    {"core:resources", 2, 1},
      {"core:tray", 24, 12},    {"core:webview", 36, 4}, {"core:window", 158, 28}, {"dialog", 10, 3},
      {"notification", 34, 17}, {"opener", 7, 3},      {"updater", 8, 4},
  };
  // Equal sizes, plus a successful lookup of 15 distinct names below, mean the catalogue holds
  // exactly these facilities and no extra one.
  ASSERT_EQ(cat.size(), std::size(cases));
  for (const auto& c : cases) {
    auto it = cat.find(std::string(c.facility));
    // Must be an ASSERT: the next lines dereference the iterator, which is not allowed for end().
    ASSERT_NE(it, cat.end()) << c.facility;
    EXPECT_EQ(it->second.permissions.size(), c.permissions) << c.facility;
    EXPECT_EQ(it->second.default_set.size(), c.defaults) << c.facility;
    for (const auto& [name, p] : it->second.permissions) {
      // Permission names use hyphens where command names use underscores:
      // allow-set-icon-with-as-template grants set_icon_with_as_template.
      EXPECT_EQ(name.find('_'), std::string::npos) << name;
      if (name.starts_with("deny-")) {
        EXPECT_TRUE(p.commands_allowed.empty()) << name;
      }
    }
  }
  const auto& dialog = cat.at("dialog").permissions;
  // A command can't be derived from the permission's name: ask and confirm both act on the command
  // "message".
  EXPECT_EQ(dialog.at("allow-ask").commands_allowed, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").commands_denied, std::vector<std::string>{"message"});
  EXPECT_EQ(cat.at("core:tray").permissions.at("allow-set-icon-with-as-template").commands_allowed,
            std::vector<std::string>{"set_icon_with_as_template"});
  // "core" has no permissions of its own, only nine defaults that name other sets; first and last
  // pin their order.
  EXPECT_EQ(cat.at("core").default_set.front(), "core:path:default");
  EXPECT_EQ(cat.at("core").default_set.back(), "core:tray:default");
  EXPECT_TRUE(cat.at("opener").permissions.at("allow-default-urls").commands_allowed.empty());
}

TEST(Grants, ResolvedFromTheMainWindowsCapability) {
  const auto& g = main_window_grants();
  std::size_t grants = 0;
  // One command can be granted more than once, so 103 keys carry 137 grants; is_maximized alone
  // has three.
  for (const auto& [key, list] : g.allowed) grants += list.size();
  EXPECT_EQ(g.allowed.size(), 103u);
  EXPECT_EQ(grants, 137u);
  // With no denials, a refusal in the next test comes from a missing grant.
  EXPECT_TRUE(g.denied.empty());
  EXPECT_FALSE(g.own_command_check);
  EXPECT_EQ(g.allowed.at("plugin:window|is_maximized").size(), 3u);
  EXPECT_EQ(g.allowed.at("plugin:event|emit_to").size(), 2u);
  EXPECT_EQ(g.allowed.at("plugin:window|close").size(), 1u);
  // Stops the test before [1] could read past the end of a shorter list.
  ASSERT_EQ(g.global_scopes.at("opener").size(), 4u);
  EXPECT_EQ(g.global_scopes.at("opener")[1]["url"], "tel:*");
}

TEST(Grants, WhatTheMainWindowMayCall) {
  struct Case {
    std::string_view key;
    std::string_view window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:window|close", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|unminimize", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:app|version", "main", true, true},
      {"plugin:app|shell_version", "main", true, true},
      {"plugin:updater|check", "main", true, false},
      {"plugin:notification|notify", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:tray|new", "main", true, true},
      {"plugin:window|close", "other", true, false},  // every grant names the window "main"
      {"plugin:window|close", "main", false, false},  // and our own pages only
      {"plugin:core:window|close", "main", true, false},
      {"get_settings", "main", true, false},  // own commands hold no grant
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_call(c.key, c.window, c.local), c.allowed) << c.key << " " << c.window << " " << c.local;
  }
}

TEST(Grants, OpenerScope) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/a/b?c", true}, {"http://x", true},     {"mailto:a@b.c", true},
      {"tel:+49", true},                   {"file:///etc/passwd", false}, {"velk://x", false},
      {"javascript:alert(1)", false},      {"HTTPS://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

// A pattern must cover the whole text, so "main" rejects "main2". A star may take nothing, but
// literals must be present: "tel:*" fails on "tel" for want of the colon. In "*a*n" the stars take
// "m" and "i".
TEST(Glob, Patterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("*a*n", "main"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_FALSE(glob_match("tel:*", "tel"));
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace velk::appconfig
