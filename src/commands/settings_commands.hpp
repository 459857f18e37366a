#pragma once
// Command bodies for the settings record, the answer styles and the user profile.
namespace velk::core {
class Dispatcher;
}

namespace velk::commands {

// get_settings, save_settings, set_settings, set_chat_choice, set_language, set_ui_theme,
// set_sandbox_tools, set_workspace_path, get_profile, save_profile, list_styles, save_style, delete_style.
void register_settings_commands(core::Dispatcher& dispatcher);

}  // namespace velk::commands
