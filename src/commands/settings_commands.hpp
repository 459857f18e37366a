#pragma once
// Command bodies for the settings record, the answer styles and the user profile.
#include <expected>
#include <string>

#include "core/dispatcher.hpp"
#include "settings/app_settings.hpp"

namespace velk::commands {

// get_settings, save_settings, set_settings, set_chat_choice, set_language, set_ui_theme,
// set_sandbox_tools, set_workspace_path, get_profile, save_profile, list_styles, save_style, delete_style.
void register_settings_commands(core::Dispatcher& dispatcher);

// The record as the window gets it: every stored secret masked.
core::Value masked_settings_value(const settings::AppSettings& s);
// The stored record (masked), or the store's failure text.
core::Answer settings_answer(const std::expected<settings::AppSettings, std::string>& stored);

}  // namespace velk::commands
